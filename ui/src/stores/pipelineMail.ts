// The mail sign-in of the Accounts pane: adding or reconnecting a mail account with a password,
// and choosing a local bridge's certificate file.

import { invoke } from '../bridge';
import type { Account } from '../model';

export interface MailServer {
  host: string;
  port: number;
  security: 'tls' | 'startTls';
}

export interface MailSignIn {
  preset: string;
  address: string;
  region: string | null;
  organization: boolean;
  typed: { imap?: MailServer; smtp?: MailServer; login?: string | null };
}

export interface PickedCertificate {
  path: string;
  fingerprint: string;
}

// The stored account, or the back end's refusal (thrown).
export function addMailAccount(
  signIn: MailSignIn,
  password: string,
  certificatePath: string | null,
  reconnect: string | null,
): Promise<Account> {
  return invoke<Account>('pipelines_add_mail_account', { signIn, password, certificatePath, reconnect });
}

// Null when the user closed the dialog.
export function pickCertificate(): Promise<PickedCertificate | null> {
  return invoke<PickedCertificate | null>('pipelines_mail_pick_certificate');
}

// What an update check sends, as the consent dialog and Settings → Updates tell it.

import type { UpdatesStatus } from '../stores/updates';

export function CheckSends({ status }: { status: Pick<UpdatesStatus, 'endpoint' | 'sends'> }) {
  return (
    <div className="update-sends">
      <p>
        Each check downloads a small file from <code>{status.endpoint}</code>. It sends:
      </p>
      <ul>
        {status.sends.map((line) => (
          <li key={line}>{line}</li>
        ))}
      </ul>
      <p>Nothing else is sent: no usage data, and nothing about your pipelines.</p>
    </div>
  );
}

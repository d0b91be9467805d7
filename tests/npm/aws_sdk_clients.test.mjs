// The official AWS SDK clients (CloudWatch Logs, CloudWatch, EC2, RDS, Lambda, ECS, ECR) against the loopback AWS's services (tests/support/aws_fake.cpp):
// each scripted answer reads into the SDK's own shapes, and the fake's independent verifier
// accepts every signature the SDK made. The clients reach the services under their real host
// names; a lookup of our own sends those names to 127.0.0.1.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { NodeHttpHandler } from '@smithy/node-http-handler';
import { CloudWatchLogsClient, FilterLogEventsCommand, DescribeLogGroupsCommand } from '@aws-sdk/client-cloudwatch-logs';
import { CloudWatchClient, DescribeAlarmHistoryCommand, DescribeAlarmsCommand } from '@aws-sdk/client-cloudwatch';
import { EC2Client, DescribeInstancesCommand, DescribeInstanceStatusCommand } from '@aws-sdk/client-ec2';
import { RDSClient, DescribeDBInstancesCommand } from '@aws-sdk/client-rds';
import { LambdaClient, ListFunctionsCommand } from '@aws-sdk/client-lambda';
import { ECRClient, DescribeImagesCommand, DescribeRepositoriesCommand } from '@aws-sdk/client-ecr';
import { ECSClient, ListClustersCommand, ListServicesCommand, ListTasksCommand, DescribeTasksCommand } from '@aws-sdk/client-ecs';

const T = 1_800_000_000_000;
let fake;
let port;
let folder;
let agent;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'talvick-aws-sdk-'));
  const caFile = join(folder, 'ca.pem');
  fake = spawn(process.env.TALVICK_AWS_FAKE, [caFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  fake.stdout.setEncoding('utf8');
  port = await new Promise((resolve, reject) => {
    fake.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/port (\d+)\n/);
      if (m) resolve(Number(m[1]));
    });
    fake.on('exit', (code) => reject(new Error(`the fake ended early (${code})`)));
  });
  agent = new https.Agent({
    ca: readFileSync(caFile),
    lookup: (hostname, options, callback) =>
      options && options.all ? callback(null, [{ address: '127.0.0.1', family: 4 }]) : callback(null, '127.0.0.1', 4),
  });
});

after(async () => {
  if (fake && fake.exitCode === null) fake.kill();
  rmSync(folder, { recursive: true, force: true });
});

function client(Client, service) {
  return new Client({
    region: 'eu-west-1',
    endpoint: `https://${service}.eu-west-1.amazonaws.com:${port}`,
    credentials: { accessKeyId: 'AKIAIOSFODNN7EXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY' },
    requestHandler: new NodeHttpHandler({ httpsAgent: agent }),
    maxAttempts: 1,
  });
}

test('CloudWatch Logs: log events and groups', async () => {
  const logs = client(CloudWatchLogsClient, 'logs');
  const page = await logs.send(new FilterLogEventsCommand({ logGroupName: '/aws/lambda/checkout', startTime: T - 60_000, limit: 100 }));
  assert.deepEqual(page.events.map((e) => [e.eventId, e.timestamp, e.message]), [
    ['e1', T - 2000, 'START RequestId: 1'],
    ['e2', T - 1000, "ERROR TypeError: cannot read 'id' of undefined"],
  ]);
  const groups = await logs.send(new DescribeLogGroupsCommand({ limit: 50 }));
  assert.deepEqual(groups.logGroups.map((g) => g.logGroupName), ['/aws/lambda/checkout']);
});

test('CloudWatch: alarm history and alarms', async () => {
  const cw = client(CloudWatchClient, 'monitoring');
  const history = await cw.send(new DescribeAlarmHistoryCommand({
    HistoryItemType: 'StateUpdate', StartDate: new Date(T - 600_000), EndDate: new Date(T), ScanBy: 'TimestampAscending', MaxRecords: 100,
  }));
  assert.equal(history.AlarmHistoryItems.length, 1);
  assert.equal(history.AlarmHistoryItems[0].AlarmName, 'disk-full');
  assert.equal(history.AlarmHistoryItems[0].Timestamp.getTime(), T - 5000);
  assert.equal(JSON.parse(history.AlarmHistoryItems[0].HistoryData).newState.stateValue, 'ALARM');
  const alarms = await cw.send(new DescribeAlarmsCommand({ StateValue: 'ALARM', MaxRecords: 100 }));
  assert.deepEqual(alarms.MetricAlarms.map((a) => [a.AlarmName, a.StateReason]), [['disk-full', 'Threshold Crossed']]);
});

test('EC2: instances and their status checks, one-item lists included', async () => {
  const ec2 = client(EC2Client, 'ec2');
  const listed = await ec2.send(new DescribeInstancesCommand({ MaxResults: 1000 }));
  const instances = listed.Reservations.flatMap((r) => r.Instances);
  assert.deepEqual(instances.map((i) => [i.InstanceId, i.State.Name]), [['i-0abc', 'running'], ['i-0def', 'stopped']]);
  assert.deepEqual(instances[0].Tags, [{ Key: 'Name', Value: 'web' }]);
  assert.equal(instances[1].StateReason.Code, 'Client.UserInitiatedShutdown');
  const status = await ec2.send(new DescribeInstanceStatusCommand({ IncludeAllInstances: true }));
  assert.deepEqual(status.InstanceStatuses.map((s) => [s.InstanceId, s.SystemStatus.Status, s.InstanceStatus.Status]), [['i-0abc', 'ok', 'ok']]);
});

test('RDS: one database', async () => {
  const rds = client(RDSClient, 'rds');
  const dbs = await rds.send(new DescribeDBInstancesCommand({ MaxRecords: 100 }));
  assert.deepEqual(dbs.DBInstances.map((d) => [d.DBInstanceIdentifier, d.Engine, d.DBInstanceStatus]), [['orders', 'postgres', 'storage-full']]);
});

test('Lambda: functions and their log groups', async () => {
  const lambda = client(LambdaClient, 'lambda');
  const listed = await lambda.send(new ListFunctionsCommand({ MaxItems: 50 }));
  assert.deepEqual(listed.Functions.map((f) => [f.FunctionName, f.Runtime, f.LoggingConfig?.LogGroup]), [
    ['checkout', 'nodejs20.x', undefined],
    ['billing', 'python3.12', '/custom/billing'],
  ]);
});

test('ECS: clusters, services and a stopped task', async () => {
  const ecs = client(ECSClient, 'ecs');
  const clusters = await ecs.send(new ListClustersCommand({ maxResults: 100 }));
  assert.deepEqual(clusters.clusterArns, ['arn:aws:ecs:eu-west-1:123456789012:cluster/prod']);
  const services = await ecs.send(new ListServicesCommand({ cluster: 'prod', maxResults: 100 }));
  assert.deepEqual(services.serviceArns, ['arn:aws:ecs:eu-west-1:123456789012:service/prod/web']);
  const tasks = await ecs.send(new ListTasksCommand({ cluster: 'prod', serviceName: 'web', desiredStatus: 'STOPPED', maxResults: 100 }));
  assert.equal(tasks.taskArns.length, 1);
  const described = await ecs.send(new DescribeTasksCommand({ cluster: 'prod', tasks: tasks.taskArns }));
  const task = described.tasks[0];
  assert.equal(task.stopCode, 'EssentialContainerExited');
  assert.equal(task.stoppedAt.getTime(), T - 60_000);
  assert.deepEqual(task.containers.map((c) => [c.name, c.exitCode, c.reason]), [['app', 137, 'OOMKilled']]);
});

test('ECR: repositories, tagged images page by page and a tag looked up', async () => {
  const ecr = client(ECRClient, 'api.ecr');
  const repositories = await ecr.send(new DescribeRepositoriesCommand({ maxResults: 1000 }));
  assert.deepEqual(repositories.repositories.map((r) => r.repositoryName), ['team/api', 'web']);
  const seen = [];
  let nextToken;
  do {
    const page = await ecr.send(new DescribeImagesCommand({
      repositoryName: 'team/api', filter: { tagStatus: 'TAGGED' }, maxResults: 1000, nextToken,
    }));
    seen.push(...page.imageDetails.map((d) => [d.imageDigest.slice(0, 8), d.imageTags, d.imagePushedAt.getTime(), d.imageSizeInBytes]));
    nextToken = page.nextToken;
  } while (nextToken);
  assert.deepEqual(seen, [
    ['sha256:a', ['v1', 'latest'], T - 86_400_000, 48211000],
    ['sha256:c', ['v2', 'prod'], T - 60_000, 48211000],
  ]);
  const byTag = await ecr.send(new DescribeImagesCommand({ repositoryName: 'team/api', imageIds: [{ imageTag: 'prod' }] }));
  assert.deepEqual(byTag.imageDetails.map((d) => d.imageTags), [['v2', 'prod']]);
  await assert.rejects(ecr.send(new DescribeImagesCommand({ repositoryName: 'team/gone' })),
    (e) => e.name === 'RepositoryNotFoundException');
});

test('every signature the SDK made passes the verifier', async () => {
  fake.stdin.end();
  const [code] = await once(fake, 'exit');
  assert.equal(code, 0);
});

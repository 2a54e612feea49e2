// The router driven end to end by the official MCP TypeScript SDK client, the way AI apps drive
// it: the client starts the real tovra-mcp over its standard streams, and the router starts the
// engine double behind it as it starts the real engine service.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const routerBin = process.env.TOVRA_MCP_BIN || join(root, 'build/tovra-mcp');
const engineBin = process.env.TOVRA_DEV_ENGINE_BIN || join(root, 'build/tovra-dev-engine');

const view = { title: 'garden.cmpx', svg: '<svg xmlns="http://www.w3.org/2000/svg"/>', file: '/models/garden.cmpx' };

// One JSON-RPC call on the engine's socket, framed as the engine service frames its messages.
function engineCall(pipe, method, params) {
  return new Promise((done, fail) => {
    const socket = net.createConnection(pipe);
    let got = Buffer.alloc(0);
    socket.on('error', fail);
    socket.on('data', (chunk) => {
      got = Buffer.concat([got, chunk]);
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/Content-Length: *(\d+)/i.exec(got.subarray(0, end).toString())[1]);
      if (got.length < end + 4 + length) return;
      socket.end();
      const reply = JSON.parse(got.subarray(end + 4, end + 4 + length).toString());
      if (reply.error) fail(new Error(reply.error.message));
      else done(reply.result);
    });
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
    socket.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  });
}

// What the user does in tovra's settings: allow every AI app on record, results included.
async function allowEveryRecordedApp(engineHome) {
  const { pipe } = JSON.parse(readFileSync(join(engineHome, 'sidecar.json'), 'utf8'));
  const slot = await engineCall(pipe, 'shared.get', { name: 'tovra.agents' });
  const doc = JSON.parse(slot.value);
  assert.ok(doc.agents.length > 0, 'the router recorded the caller it asked about');
  for (const record of doc.agents) Object.assign(record, { allowed: true, results: true, decidedAt: '2026-01-05T10:20:30Z' });
  const put = await engineCall(pipe, 'shared.put', {
    name: 'tovra.agents', expectedVersion: slot.version, value: JSON.stringify(doc), persist: true,
  });
  assert.equal(put.stored, true);
}

// Every message the engine received with this method.
function received(engineHome, method) {
  return readFileSync(join(engineHome, 'requests.jsonl'), 'utf8')
    .split('\n').filter((l) => l).map((l) => JSON.parse(l)).filter((m) => m.method === method);
}

// The router's log, and a way to wait for a line in it.
function logOf(stream) {
  let text = '';
  const waiting = [];
  stream.on('data', (chunk) => {
    text += chunk.toString();
    for (const w of waiting.splice(0)) {
      if (w.pattern.test(text)) w.done();
      else waiting.push(w);
    }
  });
  return {
    text: () => text,
    waitFor: (pattern) => new Promise((done) => {
      if (pattern.test(text)) done();
      else waiting.push({ pattern, done });
    }),
  };
}

test('the MCP TypeScript SDK client lists, calls with progress, aborts and reads the view', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'tovra-sdk-'));
  // The engine double ends by itself when its home goes.
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const engineHome = join(dir, 'sidecar');
  const progress = (value) => ({ method: '$/progress', params: { value } });
  mkdirSync(engineHome);
  writeFileSync(join(engineHome, 'dev-engine.json'), JSON.stringify({
    record: true,
    apps: { explorer: true },
    answers: {
      calculate: {
        notify: [
          progress({ progress: 0, total: 10, message: 'loading' }), progress({ progress: 0, total: 10 }),
          progress({ progress: 5, total: 10 }), progress({ progress: 3, total: 10 }),
        ],
        text: 'Calculated garden.cmpx.',
        figures: { grass_wet: { yes: 0.4484 } },
      },
      // Would run for 100 s: it answers only when cancelled.
      sensitivity: { notify: [progress({ progress: 1, message: 'working' })], runMs: 100000, text: 'never' },
      'explorer/show_model': { text: 'Shown in Vozudazo.', view },
    },
  }));
  writeFileSync(join(dir, 'engine.jar'), '');
  mkdirSync(join(dir, 'r/manifests'), { recursive: true });
  writeFileSync(join(dir, 'r/manifests/explorer.json'), JSON.stringify({
    format: 1,
    owner: { id: 'explorer', name: 'Vozudazo', version: '1', launch: { command: process.execPath } },
    tools: [{ name: 'show_model', description: 'Shows a model.', inputSchema: { type: 'object' }, kind: 'app', view: 'model' }],
  }));

  const transport = new StdioClientTransport({
    command: routerBin,
    args: ['-home', join(dir, 'r')],
    // Only these and the SDK's few defaults: no display, so no dialog can be shown.
    env: {
      HOME: join(dir, 'home'),
      TOVRA_SIDECAR_HOME: engineHome,
      TOVRA_ENGINE_JAVA: engineBin,
      TOVRA_ENGINE_JAR: join(dir, 'engine.jar'),
    },
    stderr: 'pipe',
  });
  const log = logOf(transport.stderr);
  const client = new Client({ name: 'tovra-sdk-test', version: '1.0.0' });
  t.after(() => client.close());
  await client.connect(transport);

  assert.deepEqual(client.getServerVersion(), { name: 'tovra', title: 'tovra', version: '0.1.0' });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true }, resources: {} });
  assert.match(client.getInstructions(), /^tovra is Bayesian network software/);

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names, ['describe_model', 'calculate', 'sensitivity', 'check_job', 'cancel_job', 'list_windows', 'show_model']);
  const showModel = tools.find((tool) => tool.name === 'show_model');
  assert.deepEqual(showModel._meta, { ui: { resourceUri: 'ui://tovra/model' } });

  // Nobody has allowed this script yet, and no dialog can be shown here.
  const refused = await client.callTool({ name: 'calculate', arguments: {} });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^The user has not allowed .* to use tovra yet, and no dialog could be shown on this machine\./);
  await allowEveryRecordedApp(engineHome);

  // Reports 0, 0, 5, 3 arrive as 1, 2, 5, 6, all before the answer. They are read off the
  // transport as they arrive: the SDK hands notifications to their handlers a turn later than
  // answers, so a report that arrives in the same read as the answer never reaches `onprogress`.
  const arrived = [];
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    arrived.push(message);
    deliver(message, extra);
  };
  const calculated = await client.callTool({ name: 'calculate', arguments: { path: '/models/garden.cmpx' } }, undefined, {
    onprogress: () => {},
  });
  transport.onmessage = deliver;
  const answerAt = arrived.findIndex((m) => m.result?.content?.[0]?.text?.startsWith('Calculated'));
  assert.ok(answerAt >= 0, 'the answer came');
  const reports = arrived.filter((m) => m.method === 'notifications/progress');
  assert.deepEqual(reports.map((m) => { const { progressToken, ...rest } = m.params; return rest; }), [
    { progress: 1, total: 10, message: 'loading' }, { progress: 2, total: 10 },
    { progress: 5, total: 10 }, { progress: 6, total: 10 },
  ]);
  assert.ok(reports.every((m) => arrived.indexOf(m) < answerAt), 'every report comes before the answer');
  assert.equal(calculated.isError, false);
  assert.deepEqual(calculated.content, [
    { type: 'text', text: 'Calculated garden.cmpx.\n\nFigures (JSON):\n{"grass_wet":{"yes":0.4484}}' },
  ]);

  // Aborted once the engine has started on it: the SDK sends notifications/cancelled, the
  // router passes the cancellation to the engine, and the call is never answered.
  const abort = new AbortController();
  const aborted = client.callTool({ name: 'sensitivity', arguments: {} }, undefined, {
    signal: abort.signal,
    onprogress: () => abort.abort('the user pressed stop'),
  });
  await assert.rejects(aborted);
  await log.waitFor(/tools\/call sensitivity took \d+ ms \(error true, cancelled true\)\n/);
  assert.match(log.text(), /call \d+ cancelled by the agent \(the user pressed stop\)/);

  // The view goes with the answer now that the user lets this app read results.
  const shown = await client.callTool({ name: 'show_model', arguments: {} });
  assert.deepEqual(shown.content, [{ type: 'text', text: 'Shown in Vozudazo.' }]);
  assert.deepEqual(shown._meta, { 'tovra/view': view });
  const page = await client.readResource({ uri: showModel._meta.ui.resourceUri });
  assert.equal(page.contents.length, 1);
  assert.equal(page.contents[0].uri, 'ui://tovra/model');
  assert.equal(page.contents[0].mimeType, 'text/html;profile=mcp-app');
  assert.match(page.contents[0].text, /<html/);

  // show_model went over the same connection after the cancellation, so the engine has read it.
  const cancels = received(engineHome, '$/cancelRequest');
  assert.equal(cancels.length, 1);
  const sensitivityCall = received(engineHome, 'tools.call').find((m) => m.params.name === 'sensitivity');
  assert.equal(cancels[0].params.id, sensitivityCall.id);
});

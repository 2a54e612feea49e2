// What a user would write instead of the router: the same router on the official MCP TypeScript
// SDK (McpServer and StdioServerTransport), as a small Node MCP server is written. Each tool call
// makes the router's two engine round trips over the engine's Unix socket with its framing: it
// reads the consent slot and checks that this app is allowed, then calls the tool, and answers
// with the engine's text and, when the engine names one, its PNG picture. It loads the SDK that
// scripts/setup installs for tests/sdk. Usage: node sdk_router.cjs SOCKET
'use strict';
const { createRequire } = require('node:module');
const { readFileSync } = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'sdk', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = sdk('zod');

// One connection to the engine, made on the first call: Content-Length framed JSON-RPC,
// requests matched to their replies by id.
class Engine {
  constructor(socketPath) {
    this.socketPath = socketPath;
    this.nextId = 0;
    this.pending = new Map();
    this.ready = null;
  }

  connect() {
    if (!this.ready) {
      this.socket = net.createConnection(this.socketPath);
      this.socket.on('data', (chunk) => this.received(chunk));
      this.socket.on('error', (err) => this.failAll(err));
      this.socket.on('close', () => this.failAll(new Error('the engine closed the connection')));
      this.chunks = [];
      this.held = 0;
      this.ready = this.send('handshake', {
        client: { name: 'sdk router', parentPid: process.ppid, version: '0.1.0' },
        protocol: '0.33',
      });
    }
    return this.ready;
  }

  async call(method, params) {
    await this.connect();
    return this.send(method, params);
  }

  send(method, params) {
    const id = ++this.nextId;
    const body = Buffer.from(JSON.stringify({ id, jsonrpc: '2.0', method, params }));
    this.socket.write(`Content-Length: ${body.length}\r\n\r\n`);
    this.socket.write(body);
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  received(chunk) {
    this.chunks.push(chunk);
    this.held += chunk.length;
    let buf = this.chunks.length === 1 ? this.chunks[0] : Buffer.concat(this.chunks, this.held);
    for (;;) {
      const end = buf.indexOf('\r\n\r\n');
      if (end < 0) break;
      const length = Number(/content-length:\s*(\d+)/i.exec(buf.toString('latin1', 0, end))[1]);
      if (buf.length < end + 4 + length) break;
      const message = JSON.parse(buf.toString('utf8', end + 4, end + 4 + length));
      buf = buf.subarray(end + 4 + length);
      const waiting = message.method === undefined ? this.pending.get(message.id) : undefined;
      if (!waiting) continue; // a notification
      this.pending.delete(message.id);
      if (message.error) waiting.reject(new Error(message.error.message));
      else waiting.resolve(message.result);
    }
    this.chunks = buf.length > 0 ? [buf] : [];
    this.held = buf.length;
  }

  failAll(err) {
    for (const { reject } of this.pending.values()) reject(err);
    this.pending.clear();
  }
}

const engine = new Engine(process.argv[2]);

async function allowed() {
  const slot = await engine.call('shared.get', { name: 'tovra.agents' });
  const doc = typeof slot.value === 'string' ? JSON.parse(slot.value) : {};
  if (doc.enabled === false) return false;
  return (doc.agents || []).some((a) => a.allowed === true);
}

async function routed(name, args) {
  if (!(await allowed())) {
    return { content: [{ type: 'text', text: 'The user has not allowed this app to use tovra.' }], isError: true };
  }
  const answer = await engine.call('tools.call', { answerWithinMs: 40000, arguments: args, name });
  const content = [{ type: 'text', text: answer.text }];
  if (answer.image) {
    content.push({ type: 'image', mimeType: 'image/png', data: readFileSync(answer.image).toString('base64') });
  }
  return { content, isError: false };
}

const server = new McpServer({ name: 'sdk-router', version: '1.0.0' });
const describe = 'Describes a model file.';
server.registerTool('describe_model', { description: describe, inputSchema: { path: z.string(), note: z.string().optional() } },
  (args) => routed('describe_model', args));
server.registerTool('calculate', { description: 'Calculates a model.', inputSchema: { path: z.string() } },
  (args) => routed('calculate', args));
server.connect(new StdioServerTransport());
// The engine's socket would keep Node running: the router ends with its input, as the real one does.
process.stdin.on('end', () => process.exit(0));

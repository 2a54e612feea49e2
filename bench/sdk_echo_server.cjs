// The router's peer in bench/run: the official MCP TypeScript SDK's stdio server, written as a
// small Node MCP server is written, with one echo tool and one tool that answers with the PNG
// picture at a path. It loads the SDK that scripts/setup installs for tests/sdk.
'use strict';
const { createRequire } = require('node:module');
const { readFileSync } = require('node:fs');
const path = require('node:path');

const sdk = createRequire(path.join(__dirname, '..', 'tests', 'sdk', 'package.json'));
const { McpServer } = sdk('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = sdk('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = sdk('zod');

const server = new McpServer({ name: 'bench-echo', version: '1.0.0' });
server.registerTool(
  'echo',
  { description: 'Answers with the text it is given.', inputSchema: { text: z.string() } },
  async ({ text }) => ({ content: [{ type: 'text', text }] }),
);
server.registerTool(
  'picture',
  { description: 'Answers with the PNG picture at the path.', inputSchema: { path: z.string() } },
  async ({ path: file }) => ({
    content: [{ type: 'image', mimeType: 'image/png', data: readFileSync(file).toString('base64') }],
  }),
);
server.connect(new StdioServerTransport());

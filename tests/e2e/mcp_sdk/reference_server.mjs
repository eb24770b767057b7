// The yardstick of the load program (tests/bench/mcp_load.cpp): an MCP
// server written with the official TypeScript SDK, stateless as the SDK's
// documentation shows it, serving the same 34 tools over Streamable HTTP
// with JSON replies and answering every tool call at once.
//   node reference_server.mjs PORT TOKEN TOOLS_FIXTURE
import { readFileSync } from 'node:fs';
import http from 'node:http';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [port, token, toolsFixture] = process.argv.slice(2);
const tools = readFileSync(toolsFixture, 'utf8').trim().split('\n').map((line) => JSON.parse(line));

function mcpServer() {
  const server = new Server({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: { listChanged: false } } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => ({
    content: [{ type: 'text', text: JSON.stringify({ status: 'online', tool: request.params.name }, null, 2) }],
  }));
  return server;
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

http.createServer(async (request, response) => {
  if (request.url !== '/mcp' || request.method !== 'POST') {
    response.writeHead(405).end();
    return;
  }
  if (request.headers.authorization !== `Bearer ${token}`) {
    response.writeHead(401, { 'content-type': 'text/plain; charset=utf-8' }).end('bad or missing bearer token');
    return;
  }
  let body;
  try {
    body = JSON.parse(await readBody(request));
  } catch {
    response.writeHead(400).end();
    return;
  }
  const server = mcpServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  response.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(request, response, body);
}).listen(Number(port), '127.0.0.1', () => console.log(`reference server on ${port}`));

// The official MCP TypeScript SDK client against the real server, run by
// selka-harness with a scripted page in "main".
//   node sdk_client.test.mjs HARNESS TOOLS_FIXTURE
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [harnessPath, toolsFixture] = process.argv.slice(2);
const TOKEN = '0123456789abcdef0123456789abcdef';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForListener(port, limitMs = 60000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One JSON line out, one JSON line back, in order.
class Harness {
  constructor(path, env) {
    this.child = spawn(path, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.answers = [];
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiting.shift();
      if (waiter) waiter(JSON.parse(line));
      else this.answers.push(JSON.parse(line));
    });
    this.exited = new Promise((resolve) => this.child.once('exit', (code) => resolve(code)));
  }
  op(operation) {
    this.child.stdin.write(JSON.stringify(operation) + '\n');
    return new Promise((resolve) => {
      if (this.answers.length) resolve(this.answers.shift());
      else this.waiting.push(resolve);
    });
  }
  async requestsFor(tool, limitMs = 60000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const { events } = await this.op({ op: 'events' });
      const found = events.filter((e) => e.name === 'mcp-request' && e.payload.tool === tool);
      if (found.length) return found;
      if (Date.now() > deadline) throw new Error(`the page never heard of ${tool}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

function agent(port, token, errors) {
  const client = new Client({ name: 'selka-e2e-agent', version: '1.0.0' });
  client.onerror = (error) => errors.push(error);
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  return { client, transport };
}

const pretty = (value) => JSON.stringify(value, null, 2);

async function main() {
  const home = mkdtempSync(join(tmpdir(), 'selka-mcp-sdk-'));
  const data = join(home, 'data');
  const port = await freePort();
  mkdirSync(join(data, 'com.drennet.selka'), { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'com.drennet.selka', 'mcp.json'),
    JSON.stringify({ isEnabled: true, port, token: TOKEN }), { mode: 0o600 });

  const harness = new Harness(harnessPath, { ...process.env, HOME: join(home, 'home'), XDG_DATA_HOME: data });
  try {
    await waitForListener(port);
    // The web app is loaded in "main" (the harness reaches no service) and
    // answers at once.
    assert.deepEqual(await harness.op({ op: 'mcp_page', answer: 'now', result: { status: 'online' },
      url: 'https://selka.example/' }), { ok: null });

    const errors = [];
    const { client, transport } = agent(port, TOKEN, errors);
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: 'selka', version: '2.0.16' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

    // The catalogue, as the hand-written fixture has it.
    const expected = readFileSync(toolsFixture, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
    const { tools } = await client.listTools();
    assert.equal(tools.length, 34);
    assert.deepEqual(tools.map((t) => t.name), expected.map((t) => t.name));
    tools.forEach((tool, i) => {
      assert.equal(tool.description, expected[i].description, tool.name);
      assert.deepEqual(tool.inputSchema, expected[i].inputSchema, tool.name);
    });

    // A read tool that the page answers at once.
    const status = await client.callTool({ name: 'get_my_status', arguments: {} });
    assert.deepEqual(status, { content: [{ type: 'text', text: pretty({ status: 'online' }) }] });
    const [statusRequest] = await harness.requestsFor('get_my_status');
    assert.equal(statusRequest.payload.requiresConfirmation, false);

    // A calling tool that the user confirms a minute later (on the
    // harness's clock), while the agent allows 130 s.
    await harness.op({ op: 'mcp_page', answer: 'later', ms: 60000, result: { placed: true } });
    const placing = client.callTool({ name: 'place_call', arguments: { number: '+1 555 0100' } }, undefined,
      { timeout: 130000 });
    const [callRequest] = await harness.requestsFor('place_call');
    assert.equal(callRequest.payload.requiresConfirmation, true);
    assert.equal(callRequest.payload.group, 'calling');
    assert.deepEqual(callRequest.payload.arguments, { number: '+1 555 0100' });
    assert.deepEqual(await harness.op({ op: 'advance', ms: 60000 }), { ok: null });
    assert.deepEqual(await placing, { content: [{ type: 'text', text: pretty({ placed: true }) }] });

    // The page refuses: a tool result marked as an error, not a protocol error.
    await harness.op({ op: 'mcp_page', answer: 'error', result: 'the user declined' });
    assert.deepEqual(await client.callTool({ name: 'set_dnd', arguments: { enabled: true } }),
      { content: [{ type: 'text', text: 'the user declined' }], isError: true });

    assert.deepEqual(await client.ping(), {});

    // Another agent with a wrong token.
    const refusals = [];
    const intruder = agent(port, 'f'.repeat(32), refusals);
    await assert.rejects(intruder.client.connect(intruder.transport), (error) => {
      assert.equal(error.code, 401, String(error));
      assert.match(error.message, /bad or missing bearer token/);
      return true;
    });

    await client.close();
    assert.deepEqual(errors, [], 'the agent saw no transport or protocol error');
    assert.deepEqual(await harness.op({ op: 'exit' }), { ok: null });
    assert.equal(await harness.exited, 0);
  } finally {
    if (harness.child.exitCode === null) harness.child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(() => {
  console.error('the end-to-end run took too long');
  process.exit(1);
}, 270000);

main().then(() => {
  clearTimeout(watchdog);
  console.log('MCP SDK client: all checks passed');
}, (error) => {
  console.error(error);
  process.exit(1);
});

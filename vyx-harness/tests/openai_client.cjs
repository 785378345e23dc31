// The npm `openai` client (the current release, pinned in testing/npm) against a running
// `vyxh server` (started by openai_client_test.py with the fake provider). Environment: VYXH_URL
// (http://127.0.0.1:PORT/v1), VYXH_TOKEN, PROVIDER_URL (the fake provider's control base), WORK
// (a folder for a conversation's workspace). Each case prints "ok NAME"; the first failure ends
// the run with status 1 and the reason.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { OpenAI, APIError, BadRequestError, ConflictError } = require('openai');
const { accumulateResponse } = require('openai/lib/responses/ResponseAccumulator');

const client = new OpenAI({ baseURL: process.env.VYXH_URL, apiKey: process.env.VYXH_TOKEN, maxRetries: 0 });

// The provider's next replies, in place of any left over: a turn cancelled before it asked the
// provider leaves its reply queued.
async function script(replies) {
  assert.equal((await fetch(process.env.PROVIDER_URL + '/_reset', { method: 'POST' })).status, 200);
  const r = await fetch(process.env.PROVIDER_URL + '/_script', { method: 'POST', body: JSON.stringify(replies) });
  assert.equal(r.status, 200);
}

async function providerLog() {
  return (await fetch(process.env.PROVIDER_URL + '/_requests')).json();
}

const usage = { prompt_tokens: 11, completion_tokens: 3 };

// Event types in order with repeats of one type folded and the server's notices left out.
function folded(types) {
  types = types.filter((t) => t !== 'vyx:notice');
  return types.filter((t, i) => i === 0 || types[i - 1] !== t);
}

// A response as data, less what the stream helper adds of its own (parsed values, all null here).
function plain(response) {
  return JSON.parse(JSON.stringify(response, (key, value) =>
    ['output_parsed', 'parsed', 'parsed_arguments'].includes(key) ? undefined : value));
}

// One turn through the stream helper: its final response, every event type it passed to the
// 'event' callback, the text snapshots of 'response.output_text.delta' and the items of
// 'response.output_item.done'. The final response must equal the stored one, and no event may be
// one the helper does not know (it would have thrown).
async function helperTurn(params, on = {}) {
  const stream = client.responses.stream({ model: 'm', ...params });
  const types = [], snapshots = [], done = [];
  stream.on('event', (e) => types.push(e.type));
  stream.on('response.output_text.delta', (e) => snapshots.push(e.snapshot));
  stream.on('response.output_item.done', (e) => done.push(e.item));
  for (const [type, fn] of Object.entries(on)) stream.on(type, fn);
  const final = await stream.finalResponse();
  assert.ok(types.every((t) => !t.startsWith('vyx:')), types.join(' '));
  assert.deepEqual([types[0], types[1]], ['response.created', 'response.in_progress']);
  assert.ok(['response.completed', 'response.incomplete', 'response.failed'].includes(types.at(-1)), types.at(-1));
  assert.deepEqual(plain(final), plain(await client.responses.retrieve(final.id)));
  return { final, types, snapshots, done };
}

// The error a promise rejects with (fails when it resolves).
async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('expected an error');
}

// This server's own routes, which the client has no method for.
async function vyxhGet(route) {
  const r = await fetch(process.env.VYXH_URL + route, { headers: { Authorization: `Bearer ${process.env.VYXH_TOKEN}` } });
  assert.equal(r.status, 200, route);
  return r.json();
}

async function conversationIds() {
  return (await vyxhGet('/conversations')).data.map((c) => c.id).sort();
}

const cases = {
  async 'create plain and chained, stale id'() {
    await script([{ content: 'first answer', usage, usage_always: true }, { content: 'second answer' }]);
    const first = await client.responses.create({ model: 'm', input: 'hello' });
    assert.equal(first.status, 'completed');
    assert.equal(first.output_text, 'first answer');
    assert.equal(first.output[0].type, 'message');
    assert.deepEqual([first.usage.input_tokens, first.usage.output_tokens, first.usage.total_tokens], [11, 3, 14]);
    const second = await client.responses.create({ model: 'm', input: 'again', previous_response_id: first.id });
    assert.equal(second.output_text, 'second answer');
    assert.equal(second.previous_response_id, first.id);

    const err = await rejection(client.responses.create({ model: 'm', input: 'x', previous_response_id: first.id }));
    assert.ok(err instanceof ConflictError, String(err));
    assert.equal(err.status, 409);
    assert.equal(err.type, 'invalid_request');
    assert.equal(err.param, 'previous_response_id');
    assert.ok(err.message.includes(first.id) && err.message.includes(second.id), err.message);
  },

  async 'stream: true iterated to its end'() {
    await script([{ reasoning: 'hmm', content: 'streamed answer', chunks: 3, usage, usage_always: true }]);
    const stream = await client.responses.create({ model: 'm', input: 'stream it', stream: true });
    const events = [];
    for await (const event of stream) events.push(event);
    assert.deepEqual(folded(events.map((e) => e.type)), [
      'response.created', 'response.in_progress',
      'response.output_item.added', 'response.reasoning_summary_part.added',
      'response.reasoning_summary_text.delta', 'response.reasoning_summary_text.done',
      'response.reasoning_summary_part.done', 'response.output_item.done',
      'response.output_item.added', 'response.content_part.added', 'response.output_text.delta',
      'response.output_text.done', 'response.content_part.done', 'response.output_item.done',
      'response.completed']);
    const seqs = events.map((e) => e.sequence_number);
    assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b));
    const created = events[0].response, final = events.at(-1).response;
    assert.equal(final.id, created.id);
    assert.equal(final.status, 'completed');
    assert.equal(final.output.at(-1).content[0].text, 'streamed answer');
    assert.equal(final.usage.total_tokens, 14);
    const retrieved = await client.responses.retrieve(final.id);
    assert.equal(retrieved.output_text, 'streamed answer');
    // The client's accumulator builds the same response from the events, the one before the
    // terminal event included: every part is added once, at its index, and the deltas fill it.
    let snapshot;
    for (const event of events.slice(0, -1)) snapshot = accumulateResponse(event, snapshot);
    assert.deepEqual(snapshot.output.map((o) => o.status), ['completed', 'completed']);
    assert.deepEqual(plain(snapshot).output, plain(retrieved).output);
    assert.equal(snapshot.output_text, 'streamed answer');
    assert.deepEqual(plain(accumulateResponse(events.at(-1), snapshot)), plain(retrieved));
  },

  async 'stream helper: a text turn'() {
    await script([{ reasoning: 'first a thought', content: 'a text-only turn', chunks: 4, usage, usage_always: true }]);
    const { final, types, snapshots, done } = await helperTurn({ input: 'say it' });
    assert.equal(final.status, 'completed');
    assert.equal(final.output_text, 'a text-only turn');
    assert.deepEqual(final.output.map((o) => o.type), ['reasoning', 'message']);
    assert.equal(final.output[0].summary[0].text, 'first a thought');
    assert.deepEqual(plain(final).output[1].content[0], { type: 'output_text', text: 'a text-only turn', annotations: [] });
    assert.equal(snapshots.length, 4);
    assert.equal(snapshots.at(-1), 'a text-only turn');
    assert.deepEqual(done, plain(final).output);
    assert.equal(types.at(-1), 'response.completed');
    // Every count a standard client reads is there.
    assert.deepEqual(final.usage, { input_tokens: 11, output_tokens: 3, total_tokens: 14,
                                    input_tokens_details: { cached_tokens: 0, cache_write_tokens: 0 },
                                    output_tokens_details: { reasoning_tokens: 0 } });
    assert.deepEqual([final.tools, final.tool_choice, final.parallel_tool_calls, final.text],
                     [[], 'auto', true, { format: { type: 'text' } }]);
  },

  async 'stream helper: a turn with server tool calls'() {
    fs.writeFileSync(path.join(process.env.WORK, 'a.txt'), 'alpha notes\n');
    fs.writeFileSync(path.join(process.env.WORK, 'b.txt'), 'beta notes\n');
    await script([
      { content: 'reading both', tool_calls: [
        { id: 'call_a', name: 'read', arguments_parts: ['{"file_path":', '"a.txt"}'] },
        { id: 'call_b', name: 'read', arguments_parts: ['{"file_path":', '"b.txt"}'] }] },
      { content: 'both read', chunks: 2 }]);
    const added = [];
    const { final, types, done } = await helperTurn(
      { input: 'read them', 'vyx:session': { workspace: process.env.WORK } },
      { 'response.output_item.added': (e) => added.push([e.output_index, e.item.type]) });
    assert.equal(final.status, 'completed');
    assert.equal(final.output_text, 'reading bothboth read');
    assert.deepEqual(final.output.map((o) => o.type), ['message', 'vyx:tool_call', 'vyx:tool_call', 'message']);
    assert.deepEqual(added, [[0, 'message'], [1, 'vyx:tool_call'], [2, 'vyx:tool_call'], [3, 'message']]);
    for (const [i, name] of [[1, 'a'], [2, 'b']]) {
      const call = final.output[i];
      assert.deepEqual([call.status, call.name, JSON.parse(call.input).file_path], ['completed', 'read', `${name}.txt`]);
      assert.ok(call.output_text.includes(name === 'a' ? 'alpha notes' : 'beta notes'), call.output_text);
    }
    assert.equal(done.length, 4);
    assert.equal(types.filter((t) => t === 'response.output_item.added').length, 4);
  },

  async 'stream helper: a turn with a client function tool'() {
    await script([{ tool_calls: [{ id: 'call_f', name: 'get_weather', arguments_parts: ['{"city":', '"Oslo"}'] }] },
                  { content: 'it is sunny' }]);
    const tools = [{ type: 'function', name: 'get_weather', strict: false,
                     parameters: { type: 'object', properties: { city: { type: 'string' } } } }];
    const paused = await helperTurn({ input: 'weather?', tools });
    assert.equal(paused.final.status, 'completed');
    const call = paused.final.output.at(-1);
    assert.deepEqual([call.type, call.call_id, call.name, JSON.parse(call.arguments).city],
                     ['function_call', 'call_f', 'get_weather', 'Oslo']);
    assert.deepEqual(paused.final.tools.map((t) => t.name), ['get_weather']);
    const answered = await helperTurn({
      previous_response_id: paused.final.id, tools,
      input: [{ type: 'function_call_output', call_id: 'call_f', output: 'sunny, 21C' }],
    });
    assert.equal(answered.final.output_text, 'it is sunny');
    assert.ok(JSON.stringify((await providerLog()).at(-1).body.messages).includes('sunny, 21C'));
  },

  async 'stream helper: a slash command and a compaction'() {
    await script([{ content: 'remember 42' }]);
    const first = await helperTurn({ input: 'the number is 42' });
    const plan = await helperTurn({ input: '/plan', previous_response_id: first.final.id });
    assert.equal(plan.final.status, 'completed');
    assert.equal(plan.final.output_text, '计划模式已开启：模型将先呈计划（exit_plan_mode），批准后再实施。');
    assert.deepEqual(plan.types, ['response.created', 'response.in_progress', 'response.completed']);
    await script([{ content: 'the summary' }]);
    const compacted = await helperTurn({ input: '/compact', previous_response_id: plan.final.id });
    assert.equal(compacted.final.status, 'completed');
    assert.ok(compacted.final.output_text.startsWith('上下文已压缩：'), compacted.final.output_text);
    // The stateless compaction route as the client types it.
    await script([{ content: 'summary of it', usage, usage_always: true }]);
    const cmp = await client.responses.compact({ model: 'm', previous_response_id: compacted.final.id });
    assert.equal(cmp.object, 'response.compaction');
    assert.deepEqual(cmp.output.map((o) => o.type), ['message', 'compaction']);
    assert.equal(cmp.output[0].content[0].text, 'summary of it');
    assert.equal(typeof cmp.output[1].encrypted_content, 'string');
    assert.equal(cmp.usage.total_tokens, 14);
    assert.equal(cmp.usage.output_tokens_details.reasoning_tokens, 0);
  },

  async 'stream helper: a cancelled turn'() {
    await script([{ content: 'partial', hang: true }]);
    // Cancelled once its text streams: the turn surely runs by then.
    let id, cancelled;
    const { final, types } = await helperTurn({ input: 'take your time' }, {
      'response.created': (e) => { id = e.response.id; },
      'response.output_text.delta': () => { cancelled ??= client.responses.cancel(id); },
    });
    assert.equal(final.status, 'cancelled');
    assert.equal(types.at(-1), 'response.failed');
    assert.equal(final.output_text, 'partial');
    assert.equal((await cancelled).status, 'cancelled');
  },

  async 'the server\'s own events on request'() {
    await script([{ tool_calls: [{ id: 'call_r', name: 'read', arguments: '{"file_path":"a.txt"}' }] },
                  { content: 'read' }]);
    const stream = await client.responses.create({ model: 'm', input: 'read a', stream: true, vyx_events: true,
                                                   'vyx:session': { workspace: process.env.WORK } });
    const types = [];
    for await (const event of stream) types.push(event.type);
    for (const t of ['vyx:tool_call.args_delta', 'vyx:tool_call.in_progress', 'vyx:tool_call.completed', 'vyx:notice']) {
      assert.ok(types.includes(t), `${t} in ${types.join(' ')}`);
    }
  },

  async 'client function tool answered with function_call_output'() {
    await script([{ tool_calls: [{ id: 'call_f', name: 'get_weather', arguments: '{"city":"Oslo"}' }] },
                  { content: 'it is sunny' }]);
    const tools = [{ type: 'function', name: 'get_weather', strict: false,
                     parameters: { type: 'object', properties: { city: { type: 'string' } } } }];
    const paused = await client.responses.create({ model: 'm', input: 'weather?', tools });
    const call = paused.output.at(-1);
    assert.equal(call.type, 'function_call');
    assert.deepEqual([call.call_id, call.name, JSON.parse(call.arguments).city], ['call_f', 'get_weather', 'Oslo']);
    const done = await client.responses.create({
      model: 'm', previous_response_id: paused.id, tools,
      input: [{ type: 'function_call_output', call_id: 'call_f', output: 'sunny, 21C' }],
    });
    assert.equal(done.output_text, 'it is sunny');
    const log = await providerLog();
    assert.ok(JSON.stringify(log.at(-1).body.messages).includes('sunny, 21C'));
  },

  async 'retrieve and cancel'() {
    await script([{ content: 'never', hang: true }]);
    const queued = await client.responses.create({ model: 'm', input: 'bg', background: true });
    assert.equal(queued.status, 'queued');
    const cancelled = await client.responses.cancel(queued.id);
    assert.equal(cancelled.id, queued.id);
    assert.equal(cancelled.status, 'cancelled');
    let got;
    do got = await client.responses.retrieve(queued.id); while (got.status === 'in_progress');
    assert.equal(got.status, 'cancelled');
    const again = await client.responses.cancel(queued.id);  // finished: the stored snapshot
    assert.equal(again.status, 'cancelled');
    const missing = await rejection(client.responses.retrieve(queued.id.replace(/_0001$/, '_0009')));
    assert.equal(missing.status, 404);
    assert.equal(missing.type, 'not_found');
  },

  async 'a background turn polled to its end'() {
    await script([{ content: 'done in the background', chunks: 2, delay_ms: 50, usage, usage_always: true }]);
    const queued = await client.responses.create({ model: 'm', input: 'bg', background: true });
    assert.deepEqual([queued.status, queued.background], ['queued', true]);
    let got;
    do got = await client.responses.retrieve(queued.id); while (['queued', 'in_progress'].includes(got.status));
    assert.equal(got.status, 'completed');
    assert.equal(got.output_text, 'done in the background');
    assert.equal(got.usage.total_tokens, 14);
  },

  async 'a stored response is not streamed again, and says so'() {
    await script([{ content: 'kept' }]);
    const done = await client.responses.create({ model: 'm', input: 'keep it' });
    // Its events are not kept: the client raises the refusal instead of ending an empty stream.
    const err = await rejection((async () => {
      const stream = await client.responses.retrieve(done.id, { stream: true });
      for await (const event of stream) assert.fail(`an event: ${event.type}`);
    })());
    assert.ok(err instanceof BadRequestError, String(err));
    assert.deepEqual([err.status, err.type, err.param], [400, 'invalid_request', 'stream']);
    const helper = await rejection(client.responses.stream({ response_id: done.id, starting_after: 1 }).finalResponse());
    assert.ok(helper instanceof BadRequestError, String(helper));
    assert.equal((await client.responses.retrieve(done.id)).output_text, 'kept');
  },

  async 'a streamed usage error is the client\'s error'() {
    const stream = await client.responses.create({ model: 'm', input: '/skill', stream: true });
    const types = [];
    const err = await rejection((async () => { for await (const e of stream) types.push(e.type); })());
    assert.deepEqual(types, ['response.created', 'response.in_progress']);
    assert.ok(err instanceof APIError, String(err));
    assert.equal(err.type, 'invalid_request');
    assert.equal(err.param, 'input');
    assert.equal(err.message, '用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）');
  },

  async 'a message in its short form, without a type, reaches the model'() {
    await script([{ content: 'heard you' }]);
    const r = await client.responses.create({ model: 'm', input: [{ role: 'user', content: 'the short form' }] });
    assert.equal(r.output_text, 'heard you');
    const sent = (await providerLog()).at(-1).body.messages.at(-1);
    assert.deepEqual([sent.role, JSON.stringify(sent.content).includes('the short form')], ['user', true]);
  },

  async 'reasoning between pieces of the answer gives each piece once'() {
    const turns = [
      { deltas: [{ content: 'c1 ' }, { reasoning_content: 'r1' }, { content: 'c2' }],
        types: ['message', 'reasoning', 'message'] },
      { deltas: [{ reasoning_content: 'r1' }, { content: 'c1 ' }, { reasoning_content: 'r2' }, { content: 'c2' }],
        types: ['reasoning', 'message', 'reasoning', 'message'] },
    ];
    for (const turn of turns) {
      await script([{ deltas: turn.deltas }]);
      const { final, snapshots } = await helperTurn({ input: 'think aloud' });  // retrieved alike
      assert.equal(final.output_text, 'c1 c2');
      assert.deepEqual(final.output.map((o) => o.type), turn.types);
      assert.equal(snapshots.join('|'), 'c1 |c2');
      const items = (await vyxhGet(`/conversations/${final['vyx:session_id']}/items`)).data;
      assert.deepEqual(items.filter((m) => m.role === 'assistant').map((m) => m.content), ['c1 c2']);
    }
  },

  async 'a refused create leaves no conversation behind'() {
    const before = await conversationIds();
    const refused = [
      { input: 12345 },
      { input: 'x', tools: [{ type: 'function', name: '', parameters: {} }] },
      { input: 'x', stream: true, background: true },
    ];
    for (const params of refused) {
      const err = await rejection(client.responses.create({ model: 'm', ...params }));
      assert.equal(err.status, 400, JSON.stringify(params));
    }
    const stream = await client.responses.create({ model: 'm', input: '/skill', stream: true });
    const err = await rejection((async () => { for await (const e of stream); })());
    assert.equal(err.type, 'invalid_request');
    assert.deepEqual(await conversationIds(), before);
  },

  async 'conversation continues the conversation it names'() {
    await script([{ content: 'the word is plum' }, { content: 'plum' }, { content: 'still plum' }]);
    const first = await client.responses.create({ model: 'm', input: 'remember a word' });
    const sid = first['vyx:session_id'];
    for (const conversation of [sid, { id: sid }]) {
      const next = await client.responses.create({ model: 'm', input: 'which word?', conversation });
      assert.equal(next['vyx:session_id'], sid);
      // The earlier turns reached the model.
      assert.ok(JSON.stringify((await providerLog()).at(-1).body.messages).includes('the word is plum'));
    }
    const before = await conversationIds();
    for (const [params, status] of [[{ conversation: 'conv_unknown' }, 404],
                                    [{ conversation: sid, previous_response_id: first.id }, 400]]) {
      const err = await rejection(client.responses.create({ model: 'm', input: 'x', ...params }));
      assert.deepEqual([err.status, err.param], [status, 'conversation'], String(err));
    }
    assert.deepEqual(await conversationIds(), before);
  },

  async 'what the server would not carry out is refused by name'() {
    const file = path.join(process.env.WORK, 'not-a-folder.txt');
    fs.writeFileSync(file, 'x');
    const fn = { type: 'function', name: 'f', parameters: { type: 'object', properties: {} } };
    const refused = [
      [{ tools: [{ type: 'mcp', server_label: 'x', server_url: 'http://127.0.0.1:1/mcp' }] }, 'tools', 'mcp'],
      [{ tools: [fn, { type: 'file_search', vector_store_ids: ['vs_1'] }] }, 'tools', 'file_search'],
      [{ tools: [{ type: 'code_interpreter', container: { type: 'auto' } }] }, 'tools', 'code_interpreter'],
      [{ tools: [{ type: 'custom', name: 'grammar_tool' }] }, 'tools', 'custom'],
      [{ background: true, store: false }, 'store', 'store false'],
      [{ text: { format: { type: 'json_schema', name: 's', schema: { type: 'object' } } } }, 'text.format', 'json_schema'],
      [{ max_output_tokens: 50 }, 'max_output_tokens', 'max_output_tokens'],
      [{ temperature: 0.2 }, 'temperature', 'temperature'],
      [{ tools: [fn], tool_choice: 'required' }, 'tool_choice', 'required'],
      [{ tools: [fn], tool_choice: { type: 'function', name: 'f' } }, 'tool_choice', 'function'],
      [{ parallel_tool_calls: false }, 'parallel_tool_calls', 'parallel_tool_calls'],
      [{ 'vyx:session': { workspace: path.join(process.env.WORK, 'missing') } }, 'vyx:session.workspace', 'missing'],
      [{ 'vyx:session': { workspace: file } }, 'vyx:session.workspace', 'not-a-folder.txt'],
    ];
    const before = await conversationIds();
    for (const [params, param, named] of refused) {
      const err = await rejection(client.responses.create({ model: 'm', input: 'x', ...params }));
      assert.ok(err instanceof BadRequestError, `${JSON.stringify(params)}: ${err}`);
      assert.equal(err.param, param, JSON.stringify(params));
      assert.ok(err.message.includes(named), err.message);
    }
    assert.deepEqual(await conversationIds(), before);
    // What is honoured passes: plain text format, auto choices, parallel calls.
    await script([{ content: 'fine' }]);
    const ok = await client.responses.create({ model: 'm', input: 'x', text: { format: { type: 'text' } },
                                               tool_choice: 'auto', parallel_tool_calls: true });
    assert.equal(ok.output_text, 'fine');
  },

  async 'an unstored response is not found, and the answer says why'() {
    await script([{ content: 'gone' }]);
    const r = await client.responses.create({ model: 'm', input: 'forget it', store: false });
    assert.equal(r.output_text, 'gone');
    const err = await rejection(client.responses.retrieve(r.id));
    assert.equal(err.status, 404);
    assert.ok(err.message.includes('store false'), err.message);
  },

  async 'a client\'s own history with a function call is refused naming the item and the way'() {
    const history = [
      { role: 'user', content: 'weather?' },
      { type: 'function_call', call_id: 'call_h', name: 'get_weather', arguments: '{"city":"Oslo"}' },
      { type: 'function_call_output', call_id: 'call_h', output: 'sunny' },
      { role: 'assistant', content: 'It is sunny.' },
      { role: 'user', content: 'and tomorrow?' },
    ];
    const before = await conversationIds();
    const err = await rejection(client.responses.create({ model: 'm', input: history }));
    assert.deepEqual([err.status, err.param], [400, 'input']);
    for (const word of ['function_call_output', 'call_h', 'previous_response_id']) {
      assert.ok(err.message.includes(word), err.message);
    }
    // An output alone, for no paused call, names its call.
    const lone = await rejection(client.responses.create({
      model: 'm', input: [{ type: 'function_call_output', call_id: 'call_lone', output: 'x' }] }));
    assert.ok(lone.message.includes('call_lone'), lone.message);
    assert.deepEqual(await conversationIds(), before);
  },

  async 'a conversation\'s items are its chat records, as documented'() {
    await script([{ content: 'recorded' }]);
    const r = await client.responses.create({ model: 'm', input: 'record me' });
    const items = (await vyxhGet(`/conversations/${r['vyx:session_id']}/items`)).data;
    assert.deepEqual(items.map((m) => m.role), ['system', 'user', 'assistant']);
    assert.equal(items.at(-1).content, 'recorded');
    const doc = fs.readFileSync(path.join(__dirname, '..', '..', 'docs', 'server.md'), 'utf8');
    assert.ok(doc.includes('GET /v1/conversations/{id}/items | a conversation\'s history as chat records'), 'docs');
  },
};

(async () => {
  for (const [name, run] of Object.entries(cases)) {
    try {
      await run();
    } catch (err) {
      console.log(`FAIL ${name}: ${err && err.stack ? err.stack : err}`);
      process.exit(1);
    }
    console.log(`ok ${name}`);
  }
})();

// The npm `openai` client against a running `vyxh server` (started by openai_client_test.py with
// the fake provider). Environment: VYXH_URL (http://127.0.0.1:PORT/v1), VYXH_TOKEN, PROVIDER_URL
// (the fake provider's control base). Each case prints "ok NAME"; the first failure ends the run
// with status 1 and the reason.
'use strict';
const assert = require('node:assert/strict');
const { OpenAI, APIError, ConflictError } = require('openai');

const client = new OpenAI({ baseURL: process.env.VYXH_URL, apiKey: process.env.VYXH_TOKEN, maxRetries: 0 });

async function script(replies) {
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

// The error a promise rejects with (fails when it resolves).
async function rejection(promise) {
  try {
    await promise;
  } catch (err) {
    return err;
  }
  assert.fail('expected an error');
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
  },

  async 'responses.stream() reaches finalResponse()'() {
    await script([{ content: 'a text-only turn', chunks: 4 }]);
    const stream = client.responses.stream({ model: 'm', input: 'say it' });
    const deltas = [];
    stream.on('response.output_text.delta', (e) => deltas.push(e.snapshot));
    const final = await stream.finalResponse();
    // This version's helper keeps the terminal response's output_text (the server writes it);
    // later ones (6.45 on) reject every event type they do not know, such as the "vyx:" events.
    assert.equal(final.status, 'completed');
    assert.equal(final.output_text, 'a text-only turn');
    assert.equal(final.output.at(-1).content[0].text, 'a text-only turn');
    assert.equal(deltas.at(-1), 'a text-only turn');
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

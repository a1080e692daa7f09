// A stand-in for the assistants' model services on 127.0.0.1, for checking what Claude Code and
// Codex do with a call of a Velmor tool. Every turn that carries no tool result asks for one call
// of the Velmor tool TOOL with the JSON arguments ARGS; a turn that carries the result ends the
// conversation, and the result's text is appended to LOG as one line.
//   node model.mjs LOG TOOL ARGS      prints the port it listens on
// Claude Code's Messages API (POST /v1/messages, streamed) names the tool mcp__velmor__TOOL;
// Codex's Responses API (POST /v1/responses) names it TOOL in the namespace mcp__velmor.
import fs from 'node:fs';
import http from 'node:http';

const [log, tool, args] = process.argv.slice(2);

function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((c) => c.text ?? '').join('');
  return JSON.stringify(content);
}

function sse(res, events) {
  res.writeHead(200, {'content-type': 'text/event-stream'});
  res.end(events.map(([type, data]) => `event: ${type}\ndata: ${JSON.stringify({type, ...data})}\n\n`).join(''));
}

function messages(req, res) {
  const last = (req.messages ?? []).at(-1);
  const results = Array.isArray(last?.content) ? last.content.filter((c) => c.type === 'tool_result') : [];
  for (const r of results) fs.appendFileSync(log, textOf(r.content).replace(/\n/g, ' ') + '\n');
  const block = results.length
    ? {type: 'text', text: 'done'}
    : {type: 'tool_use', id: 'toolu_velmor', name: `mcp__velmor__${tool}`, input: {}};
  const delta = block.type === 'text'
    ? {type: 'text_delta', text: block.text}
    : {type: 'input_json_delta', partial_json: args};
  sse(res, [
    ['message_start', {message: {id: 'msg_velmor', type: 'message', role: 'assistant', model: req.model,
                                 content: [], stop_reason: null, stop_sequence: null,
                                 usage: {input_tokens: 1, output_tokens: 1}}}],
    ['content_block_start', {index: 0, content_block: block.type === 'text' ? {type: 'text', text: ''} : block}],
    ['content_block_delta', {index: 0, delta}],
    ['content_block_stop', {index: 0}],
    ['message_delta', {delta: {stop_reason: results.length ? 'end_turn' : 'tool_use', stop_sequence: null},
                       usage: {output_tokens: 1}}],
    ['message_stop', {}],
  ]);
}

function responses(req, res) {
  const results = (req.input ?? []).filter((i) => i.type === 'function_call_output');
  for (const r of results) fs.appendFileSync(log, textOf(r.output).replace(/\n/g, ' ') + '\n');
  const item = results.length
    ? {type: 'message', role: 'assistant', id: 'msg_velmor', content: [{type: 'output_text', text: 'done', annotations: []}]}
    : {type: 'function_call', id: 'fc_velmor', call_id: 'call_velmor', namespace: 'mcp__velmor', name: tool, arguments: args};
  sse(res, [
    ['response.created', {response: {id: 'resp_velmor'}}],
    ['response.output_item.done', {output_index: 0, item}],
    ['response.completed', {response: {id: 'resp_velmor', usage: {input_tokens: 1, input_tokens_details: null,
                                                                    output_tokens: 1, output_tokens_details: null,
                                                                    total_tokens: 2}}}],
  ]);
}

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    let parsed = {};
    try {
      parsed = JSON.parse(body);
    } catch {}
    if (req.method === 'POST' && req.url.startsWith('/v1/messages') && !req.url.includes('count_tokens'))
      return messages(parsed, res);
    if (req.method === 'POST' && req.url.startsWith('/v1/responses')) return responses(parsed, res);
    res.writeHead(200, {'content-type': 'application/json'});
    res.end('{"input_tokens":1}');
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));

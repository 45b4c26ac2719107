// A stand-in for the model's Messages API, on 127.0.0.1, for running the
// real host without a model. It records every request it gets, so that a
// test can judge what the model would have received, and answers each
// message request with what the test's `answer` function returns: a plain
// text, or a tool call the host then carries out.

import http from 'node:http';

// The session a request belongs to: the host puts a JSON text holding it in
// metadata.user_id.
function sessionOf(body) {
  try {
    return JSON.parse(body?.metadata?.user_id ?? '').session_id ?? null;
  } catch {
    return null;
  }
}

function messageOf(id, model, content, stopReason) {
  return {
    id,
    type: 'message',
    role: 'assistant',
    model,
    content,
    stop_reason: stopReason,
    stop_sequence: null,
    usage: { input_tokens: 1, output_tokens: 1 },
  };
}

// The same message as the server-sent events of a streamed answer.
function streamOf(message) {
  const events = [];
  const send = (type, data) => events.push(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send('message_start', { message: { ...message, content: [], stop_reason: null } });
  message.content.forEach((block, index) => {
    if (block.type === 'text') {
      send('content_block_start', { index, content_block: { type: 'text', text: '' } });
      send('content_block_delta', { index, delta: { type: 'text_delta', text: block.text } });
    } else {
      send('content_block_start', { index, content_block: { ...block, input: {} } });
      send('content_block_delta', {
        index,
        delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) },
      });
    }
    send('content_block_stop', { index });
  });
  send('message_delta', { delta: { stop_reason: message.stop_reason, stop_sequence: null }, usage: { output_tokens: 1 } });
  send('message_stop', {});
  return events.join('');
}

export class ModelStub {
  // answer(request) returns {text} or {toolUse: {name, input}}; request is
  // {path, body, session}. Without one, every answer is the text "ok".
  constructor(answer = () => ({ text: 'ok' })) {
    this.answer = answer;
    this.requests = [];
    this.server = http.createServer((req, res) => this.#serve(req, res));
    this.toolCalls = 0;
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // The requests a model answered (not token counts), in order.
  messageRequests() {
    return this.requests.filter((r) => r.path === '/v1/messages');
  }

  #serve(req, res) {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const path = req.url.split('?')[0];
      const text = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = null;
      }
      const request = { method: req.method, path, body, session: sessionOf(body) };
      this.requests.push(request);
      const json = (value) => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method !== 'POST') {
        json({});
      } else if (path === '/v1/messages/count_tokens') {
        json({ input_tokens: 1 });
      } else if (path === '/v1/messages') {
        this.#answer(request, res);
      } else {
        json({});
      }
    });
  }

  #answer(request, res) {
    const wanted = this.answer(request) ?? { text: 'ok' };
    const id = `msg_stub_${this.requests.length}`;
    const model = request.body?.model ?? 'stub';
    const message = wanted.toolUse
      ? messageOf(id, model, [{ type: 'tool_use', id: `toolu_stub_${++this.toolCalls}`, ...wanted.toolUse }], 'tool_use')
      : messageOf(id, model, [{ type: 'text', text: wanted.text }], 'end_turn');
    if (request.body?.stream) {
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.end(streamOf(message));
    } else {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(message));
    }
  }
}

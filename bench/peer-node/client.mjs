// The peer side of the feed-path benchmark: node's `ws` client reads the relay simulator's
// firehose, decodes every binary frame with msgpackr and applies each book change to a
// JavaScript Map book, as a browser- or node-based viewer would. Ends at the simulator's book
// dump (sent after --count envelopes) and prints one JSON line with its figures.
//   node client.mjs ws://127.0.0.1:PORT/api/ws/l2 SYMBOL
import WebSocket from 'ws';
import { Unpackr } from 'msgpackr';

const [url, symbol] = process.argv.slice(2);
const unpackr = new Unpackr({ mapsAsObjects: true });
const book = { bid: new Map(), ask: new Map() };
let messages = 0, gaps = 0, lastSeq = 0, depthUpdates = 0;
let first = 0n, last = 0n;

function sideOf(text) { return text === 'bid' ? book.bid : book.ask; }
function apply(position, side, operation, price, size, exchange) {
  const rows = sideOf(side);
  if (operation === 2 || size === 0) rows.delete(position);
  else rows.set(position, { price, size, exchange: exchange ?? '' });
  ++depthUpdates;
}

const ws = new WebSocket(url, { perMessageDeflate: false });
ws.on('open', () => ws.send(JSON.stringify({ action: 'subscribe', symbol })));
ws.on('message', (data, isBinary) => {
  if (isBinary) {
    const now = process.hrtime.bigint();
    if (messages === 0) first = now;
    last = now;
    ++messages;
    const m = unpackr.unpack(data);
    if (lastSeq !== 0 && m.seq > lastSeq + 1) ++gaps;
    lastSeq = m.seq;
    switch (m.type) {
      case 'depth': apply(m.position, m.side, m.operation, m.price, m.size, m.exchange); break;
      case 'snapshot':
        for (const e of [...m.bids, ...m.asks]) {
          if (Array.isArray(e)) apply(e[0], e[1], 0, e[2], e[3], e[4]);
          else apply(e.position, e.side, 0, e.price, e.size, e.exchange);
        }
        break;
      default: break;
    }
    return;
  }
  const text = data.toString();
  let msg;
  try { msg = JSON.parse(text); } catch { return; }
  if (msg.type === 'Ping') { ws.send('{"action":"pong"}'); return; }
  if (msg.type !== 'BookDump') return;
  const rowsOf = (rows) => [...rows.entries()].sort((a, b) => a[0] - b[0]).map(([p, r]) => [p, r.price, r.size, r.exchange]);
  const matches = JSON.stringify(rowsOf(book.bid)) === JSON.stringify(msg.bids) &&
                  JSON.stringify(rowsOf(book.ask)) === JSON.stringify(msg.asks);
  const span = Number(last - first) / 1e9;
  console.log(JSON.stringify({ messages, last_seq: lastSeq, dump_seq: msg.seq, gaps, depth_updates: depthUpdates,
                               book_rows: book.bid.size + book.ask.size, book_matches_dump: matches, span_seconds: span }));
  ws.terminate();
});
ws.on('error', (e) => { console.error(`peer: ${e.message}`); process.exit(1); });

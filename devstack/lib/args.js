// Minimal "--name value" option parsing shared by the peers.
export function parseOptions(argv, known) {
  const options = {};
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i].startsWith('--') ? argv[i].slice(2) : null;
    if (!name || !known.includes(name) || i + 1 >= argv.length) {
      throw new Error(`unexpected argument ${argv[i]} (known: ${known.map((k) => `--${k}`).join(' ')})`);
    }
    options[name] = argv[i + 1];
    i += 1;
  }
  return options;
}

// A body past its cap is still read to its end, and dropped, up to this much; past it the
// connection is cut. nginx lets no body over 64 KiB through, so only a direct caller meets it.
const MAX_DRAINED_BYTES = 1024 * 1024;

// Reads a request body up to a cap; past it, rejects with status 413 once the request has
// ended. Answering while the body is still arriving closes the socket under a proxy still
// sending it, and the proxy then answers 502 instead of passing the 413 on.
export function readBody(req, maxBytes) {
  return new Promise((resolve, reject) => {
    const tooLarge = () => Object.assign(new Error('body too large'), { status: 413 });
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= maxBytes) {
        chunks.push(chunk);
        return;
      }
      chunks.length = 0;
      if (size > MAX_DRAINED_BYTES) {
        reject(tooLarge());
        req.destroy();
      }
    });
    req.on('end', () => {
      if (size > maxBytes) reject(tooLarge());
      else resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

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

// Reads a request body up to a cap; rejects (and stops reading) past it.
export function readBody(req, maxBytes) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > maxBytes) {
        // Answer 413 and discard the rest rather than reset the connection under the proxy.
        req.removeAllListeners('data');
        req.resume();
        reject(Object.assign(new Error('body too large'), { status: 413 }));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

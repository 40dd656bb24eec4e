// A tiny static server for the page: the launcher's asset table, GET only,
// exact paths, and the launcher's three response headers with its real
// content security policy.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

// The launcher's own serving table (page/serving.txt, which the build embeds):
// content types by extension, served paths with the file behind each, and the
// policy with "{website}" where a website origin widens img-src.
export function readServing(pageDir) {
  const types = {};
  const files = [];
  let policy = null;
  for (const raw of fs.readFileSync(path.join(pageDir, 'serving.txt'), 'utf8').split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    let m;
    if ((m = /^type +(\.[a-z0-9]+) +(.+)$/.exec(line))) types[m[1]] = m[2];
    else if ((m = /^file +([^ ]+)(?: +([^ ]+))?$/.exec(line))) files.push({ name: m[1], file: m[2] || m[1] });
    else if ((m = /^policy +(.+)$/.exec(line))) policy = m[1];
    else throw new Error(`serving.txt: cannot read: ${line}`);
  }
  return { types, files, policy };
}

export function contentSecurityPolicy(policy, websiteOrigin) {
  return policy.replace('{website}', websiteOrigin ? ' ' + websiteOrigin : '');
}

export function startServer(pageDir, { websiteOrigin = null } = {}) {
  const serving = readServing(pageDir);
  const table = new Map();
  for (const { name, file } of serving.files) {
    table.set('/' + name, { type: serving.types[path.extname(name)], body: fs.readFileSync(path.join(pageDir, file)) });
  }
  table.set('/', table.get('/index.html'));
  const server = http.createServer((req, res) => {
    const pathname = (req.url || '/').split('?')[0] || '/';
    const asset = req.method === 'GET' ? table.get(pathname) : undefined;
    if (!asset) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': asset.type,
      'Content-Security-Policy': contentSecurityPolicy(serving.policy, server.websiteOrigin),
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(asset.body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      server.origin = `http://127.0.0.1:${server.address().port}`;
      server.websiteOrigin = websiteOrigin === 'self' ? server.origin : websiteOrigin;
      resolve(server);
    });
  });
}

// A tiny static server for the page: the launcher's asset table, GET only,
// exact paths, and the launcher's three response headers with its real
// content security policy.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

// "served=file" serves a file of the page folder under another path.
export const ASSETS = [
  'index.html', 'launcher.js', 'launcher.css',
  'assets/mark.svg', 'assets/orn.svg', 'assets/grain.svg',
  'assets/portal.webp', 'assets/hero-v3.webp', 'assets/logo-tarv-v6.webp', 'assets/launcher-hero.png',
  'assets/spectral-400.woff2=assets/libertine-400.woff2', 'assets/spectral-600.woff2=assets/libertine-600.woff2',
  'assets/cormorant-var.woff2', 'assets/cormorant-italic-of.woff2',
];

// The launcher's policy; a website origin only widens img-src.
export function contentSecurityPolicy(websiteOrigin) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'" +
    (websiteOrigin ? ' ' + websiteOrigin : '') +
    "; font-src 'self'; connect-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";
}

export function startServer(pageDir, { websiteOrigin = null } = {}) {
  const table = new Map();
  for (const entry of ASSETS) {
    const [name, file = name] = entry.split('=');
    table.set('/' + name, { type: TYPES[path.extname(name)], body: fs.readFileSync(path.join(pageDir, file)) });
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
      'Content-Security-Policy': contentSecurityPolicy(server.websiteOrigin),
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

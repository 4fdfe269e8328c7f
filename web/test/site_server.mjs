// The page's site folder served on 127.0.0.1 as any static server would, for the page's test and
// its benchmark: a path that names no file of the folder is answered 404. `served`, when given,
// gets every path asked for.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
    '.svg': 'image/svg+xml', '.txt': 'text/plain'};

export async function serveSite(site, served = []) {
    const server = http.createServer((request, response) => {
        const wanted = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        served.push(wanted);
        const file = path.join(site, wanted.endsWith('/') ? `${wanted}index.html` : wanted);
        if (!file.startsWith(site) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, {'content-type': types[path.extname(file)] ?? 'application/octet-stream'});
        fs.createReadStream(file).pipe(response);
    });
    await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
    return server;
}

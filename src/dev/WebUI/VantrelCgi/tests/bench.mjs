// End-to-end timing through lighttpd, all in one run and interleaved: the job list of
// 100 jobs, a static file of the same size, and the program's not-logged-on page
// (process start, request parsing and session store, no service calls).
// Env: WEBUI_BASE, WEBUI_URL, COOKIE, STATIC_PATH, ROUNDS.
import http from "node:http";

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const rounds = parseInt(process.env.ROUNDS || "200", 10);

function get(url, cookie) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    http.get(url, { agent, headers: cookie ? { Cookie: `UserName=${cookie}` } : {} }, (res) => {
      let size = 0;
      res.on("data", (c) => { size += c.length; });
      res.on("end", () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, size, status: res.statusCode }));
    }).on("error", reject);
  });
}

const kinds = {
  "job list (100 jobs)": [`${process.env.WEBUI_URL}?Page=Refresh`, process.env.COOKIE],
  "static file, same size": [`${process.env.WEBUI_BASE}${process.env.STATIC_PATH}`, ""],
  "program, no service calls": [`${process.env.WEBUI_URL}?Page=Refresh`, ""],
};
const times = Object.fromEntries(Object.keys(kinds).map((k) => [k, []]));
const sizes = {};
for (let i = 0; i < 5; i++) for (const [url, cookie] of Object.values(kinds)) await get(url, cookie);
for (let i = 0; i < rounds; i++) {
  for (const [name, [url, cookie]] of Object.entries(kinds)) {
    const r = await get(url, cookie);
    if (r.status >= 500) throw new Error(`${name}: status ${r.status}`);
    times[name].push(r.ms);
    sizes[name] = r.size;
  }
}
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const p90 = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length * 0.9)]; };
const staticMs = median(times["static file, same size"]);
console.log(`rounds: ${rounds}`);
for (const name of Object.keys(kinds)) {
  console.log(`${name.padEnd(28)} median ${median(times[name]).toFixed(2)} ms  p90 ${p90(times[name]).toFixed(2)} ms  ` +
              `${sizes[name]} bytes  ratio ${(median(times[name]) / staticMs).toFixed(1)}`);
}
agent.destroy();

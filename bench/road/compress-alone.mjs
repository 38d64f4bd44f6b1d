// compress_tier alone on the same photos, one after another in one headless host (one process,
// as in the application), each into a scratch folder; writes each photo's time.
//   node compress-alone.mjs <headless> <photos-dir> <tier> <result.json>
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const [headless, photosDir, tier, resultFile] = process.argv.slice(2);
const photos = fs.readdirSync(photosDir).filter((n) => /\.jpg$/i.test(n)).sort();
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "snapvale-bench-compress-"));
const config = fs.mkdtempSync(path.join(os.tmpdir(), "snapvale-bench-config-"));
const host = spawn(headless, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, XDG_CONFIG_HOME: config } });
const lines = readline.createInterface({ input: host.stdout });
const answers = lines[Symbol.asyncIterator]();

const times = [];
try {
  for (const [i, name] of photos.entries()) {
    const args = { srcPath: path.join(photosDir, name), destPath: path.join(scratch, `${i}.jpg`), tier };
    const t0 = process.hrtime.bigint();
    host.stdin.write(`${JSON.stringify({ id: i, cmd: "compress_tier", args })}\n`);
    const { value } = await answers.next();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    const answer = JSON.parse(value);
    if ("err" in answer) throw new Error(`${name}: ${answer.err}`);
    times.push({ name, ms, compressed_bytes: answer.ok.compressed_bytes });
  }
} finally {
  host.stdin.end();
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.rmSync(config, { recursive: true, force: true });
}
fs.writeFileSync(resultFile, JSON.stringify(times, null, 1));

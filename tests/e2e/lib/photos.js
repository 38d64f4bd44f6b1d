// Photographs for the scenarios and what the disk holds afterwards.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { buildDir } from "./app.js";

const maker = path.join(buildDir, "bin/snapvale-make-photos");

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `snapvale-e2e-${name}-`));
}

/**
 * Writes `count` photographs, each different from every other, into `dir`:
 * IMG_0001.JPG ... (numbered from `first`). Answers their paths.
 */
export function makePhotos(dir, count, { first = 1, size = "800x533", format = "jpg", prefix = "IMG_" } = {}) {
  const out = execFileSync(
    maker,
    ["--out", dir, "--count", String(count), "--size", size, "--first", String(first), "--format", format,
      "--prefix", prefix, "--quality", "85"],
    { encoding: "utf8" },
  );
  return out
    .split("\n")
    .filter(Boolean)
    .map((line) => line.split(" ")[0]);
}

/** Every file below `dir`, as paths relative to it with "/", sorted. */
export function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile())
    .map((e) => path.relative(dir, path.join(e.parentPath ?? e.path, e.name)).split(path.sep).join("/"))
    .sort();
}

export function sha256(file) {
  return crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

/** Copies each file into `dir` (made when missing) under its own name or the name given. */
export function copyInto(dir, files, names = []) {
  fs.mkdirSync(dir, { recursive: true });
  return files.map((file, i) => {
    const target = path.join(dir, names[i] ?? path.basename(file));
    fs.copyFileSync(file, target);
    return target;
  });
}

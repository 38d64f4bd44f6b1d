import { beforeEach, describe, expect, test } from "vitest";
import { FakeBridge } from "../../../test/fakeBridge";
import { FakeNative } from "../../../test/fakeNative";
import { setTransport } from "../../bridge/client";
import type { UpFile } from "../../bridge/types";
import {
  BatchUploadError,
  compressAndUploadBatch,
  formatCompressedSize,
  uploadCalls,
  type BatchRequest,
  type BatchStep,
} from "./batch";

let bridge: FakeBridge;
let native: FakeNative;
let steps: string[];

beforeEach(() => {
  bridge = new FakeBridge();
  native = new FakeNative(bridge);
  setTransport(bridge);
  steps = [];
});

const items = (n: number) =>
  Array.from({ length: n }, (_, i) => ({
    srcPath: `/shoot/IMG_${i + 1}.png`,
    relPath: `IMG_${i + 1}.png`,
  }));

const request = (fields: Partial<BatchRequest> = {}): BatchRequest => ({
  base: "https://svc.test",
  token: "tok",
  eventId: "ev1",
  items: items(2),
  tier: "standard",
  onStep: (index: number, ...[step, payload]: BatchStep) =>
    steps.push(`${index} ${step}${typeof payload === "string" ? ` ${payload}` : ""}`),
  ...fields,
});

const uploaded = (a: Record<string, unknown>) => (a.files as UpFile[]).map((f) => f.client_file_id);

describe("compressAndUploadBatch", () => {
  test.each([
    ["no event", { eventId: "" }],
    ["no token", { token: "" }],
  ])("with %s it only compresses", async (_, fields) => {
    await expect(compressAndUploadBatch(request(fields))).resolves.toEqual([]);
    expect(steps).toEqual(["0 compressing", "0 compressed", "1 compressing", "1 compressed"]);
    expect(bridge.names()).toEqual(["compress_tier", "compress_tier"]);
  });

  test("compresses each photo in turn, then uploads the records under one session", async () => {
    const results = await compressAndUploadBatch(request({ tier: "high_resolution" }));
    expect(bridge.names()).toEqual([
      "compress_tier",
      "compress_tier",
      "create_session",
      "upload_files",
    ]);
    expect(bridge.argsOf("compress_tier")[0]).toEqual({
      srcPath: "/shoot/IMG_1.png",
      destPath: null,
      tier: "high_resolution",
    });
    expect(bridge.argsOf("create_session")).toEqual([
      {
        base: "https://svc.test",
        token: "tok",
        eventId: "ev1",
        totalFiles: 2,
        totalBytes: 1_000_000,
      },
    ]);
    const [call] = bridge.argsOf("upload_files");
    expect(call).toMatchObject({
      base: "https://svc.test",
      token: "tok",
      eventId: "ev1",
      sessionId: "session-1",
    });
    expect((call.files as UpFile[])[0]).toEqual({
      client_file_id: "IMG_1.png",
      path: "/shoot/Snapvale-compressed/IMG_1.png",
      filename: "IMG_1.jpg",
      content_type: "image/jpeg",
      sha256: "ab".repeat(32),
      size: 500_000,
      folder_path: null,
      upload_quality: "high_resolution",
    });
    expect(results.map((r) => r.client_file_id)).toEqual(["IMG_1.png", "IMG_2.png"]);
  });

  test("1,200 photos go up in calls of 500, 500 and 200 under one session", async () => {
    const results = await compressAndUploadBatch(request({ items: items(1200) }));
    expect(bridge.argsOf("create_session")).toEqual([
      expect.objectContaining({ totalFiles: 1200, totalBytes: 600_000_000 }),
    ]);
    const calls = bridge.argsOf("upload_files");
    expect(calls.map((a) => (a.files as UpFile[]).length)).toEqual([500, 500, 200]);
    expect(calls.map((a) => a.sessionId)).toEqual(["session-1", "session-1", "session-1"]);
    expect(uploaded(calls[1])[0]).toBe("IMG_501.png");
    expect(results).toHaveLength(1200);
    expect(results[1199].client_file_id).toBe("IMG_1200.png");
  });

  test("a photo that fails to compress is reported and left out; the others go up", async () => {
    native.failNth("compress_tier", 2, "no decoder for /shoot/IMG_2.png");
    await compressAndUploadBatch(request({ items: items(3) }));
    expect(steps).toEqual([
      "0 compressing",
      "0 compressed",
      "1 compressing",
      "1 error no decoder for /shoot/IMG_2.png",
      "2 compressing",
      "2 compressed",
      "0 uploaded",
      "2 uploaded",
    ]);
    expect(bridge.argsOf("create_session")[0]).toMatchObject({
      totalFiles: 2,
      totalBytes: 1_000_000,
    });
    expect(uploaded(bridge.argsOf("upload_files")[0])).toEqual(["IMG_1.png", "IMG_3.png"]);
  });

  test("photos of one name go up in later calls of the one session, each reported with its own result", async () => {
    const names = ["IMG_0001.JPG", "IMG_0002.JPG", "IMG_0001.JPG", "IMG_0001.JPG", "IMG_0003.JPG"];
    const results: Record<string, unknown>[] = [];
    bridge.on("upload_files", (a) =>
      (a.files as UpFile[]).map((f, i) => ({
        client_file_id: f.client_file_id,
        // The service answers each transfer by its record: the path tells the photos apart.
        status: f.path.includes("/card2/") ? "duplicate" : "uploaded",
        media_id: `m-${bridge.count("upload_files")}-${i}`,
        error: null,
      })),
    );
    const answer = await compressAndUploadBatch(
      request({
        items: names.map((n, i) => ({ srcPath: `/card${i === 3 ? 2 : 1}/${i}/${n}`, relPath: n })),
        onStep: (index, ...[step, payload]) => {
          if (step === "uploaded") results.push({ index, ...payload });
        },
      }),
    );
    expect(bridge.count("create_session")).toBe(1);
    expect(bridge.argsOf("create_session")[0]).toMatchObject({ totalFiles: 5 });
    const calls = bridge.argsOf("upload_files");
    expect(calls.map((a) => a.sessionId)).toEqual(["session-1", "session-1", "session-1"]);
    expect(calls.map((a) => (a.files as UpFile[]).map((f) => f.path.split("/").slice(1, 3).join("/")))).toEqual([
      ["card1/0", "card1/1", "card1/4"],
      ["card1/2"],
      ["card2/3"],
    ]);
    expect(results.map((r) => [r.index, r.status, r.media_id])).toEqual([
      [0, "uploaded", "m-1-0"],
      [1, "uploaded", "m-1-1"],
      [4, "uploaded", "m-1-2"],
      [2, "uploaded", "m-2-0"],
      [3, "duplicate", "m-3-0"],
    ]);
    expect(answer).toHaveLength(5);
  });

  test("a result naming no record of its call, or one answered already, is reported for no item", async () => {
    bridge.on("upload_files", (a) => {
      const [f] = a.files as UpFile[];
      const result = { client_file_id: f.client_file_id, status: "uploaded", media_id: null, error: null };
      return [result, { ...result, status: "error" }, { ...result, client_file_id: "other.jpg" }];
    });
    const reported: string[] = [];
    await compressAndUploadBatch(
      request({
        items: items(1),
        onStep: (index, ...[step, payload]) => {
          if (step === "uploaded") reported.push(`${index} ${payload.status}`);
        },
      }),
    );
    expect(reported).toEqual(["0 uploaded"]);
  });

  test("when every photo fails to compress no session is opened", async () => {
    bridge.fail("compress_tier", "read failed");
    await expect(compressAndUploadBatch(request())).resolves.toEqual([]);
    expect(bridge.count("create_session")).toBe(0);
    expect(bridge.count("upload_files")).toBe(0);
  });

  test("a failed session ends the run with its text and no results", async () => {
    bridge.fail("create_session", "create session failed (403 Forbidden)");
    const failure = await compressAndUploadBatch(request()).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(BatchUploadError);
    expect(failure).toMatchObject({ text: "create session failed (403 Forbidden)", results: [] });
    expect(bridge.count("upload_files")).toBe(0);
  });

  test("a failed upload call ends the run and keeps the results answered before it", async () => {
    native.failNth("upload_files", 2, "storage_full: the event is full");
    const failure = await compressAndUploadBatch(request({ items: items(1100) })).catch(
      (e: unknown) => e,
    );
    expect(failure).toMatchObject({ text: "storage_full: the event is full" });
    expect((failure as BatchUploadError).results).toHaveLength(500);
    expect(bridge.count("upload_files")).toBe(2);
  });
});

describe("uploadCalls", () => {
  const records = (ids: string) => [...ids].map((id, n) => ({ n, file: { client_file_id: id } as UpFile }));
  const shape = (calls: { n: number; file: UpFile }[][]) =>
    calls.map((c) => c.map((r) => `${r.file.client_file_id}${r.n}`).join(" "));

  test.each([
    ["none", "", []],
    ["distinct ids in one call", "abc", ["a0 b1 c2"]],
    ["a repeat waits for the next call", "aba", ["a0 b1", "a2"]],
    ["each repeat in its own later call, in order", "aaab", ["a0 b3", "a1", "a2"]],
    ["repeats of two ids share the later calls", "abab", ["a0 b1", "a2 b3"]],
  ])("%s", (_label, ids, calls) => {
    expect(shape(uploadCalls(records(ids)))).toEqual(calls);
  });

  test("at most 500 records per call, repeats included", () => {
    const many = [
      ...Array.from({ length: 700 }, (_, n) => ({ n, file: { client_file_id: `p${n}` } as UpFile })),
      { n: 700, file: { client_file_id: "p0" } as UpFile },
    ];
    const calls = uploadCalls(many);
    expect(calls.map((c) => c.length)).toEqual([500, 201]);
    expect(calls[1].at(-1)?.n).toBe(700);
  });
});

describe("formatCompressedSize", () => {
  test.each([
    [0, "0 KB"],
    [511, "0 KB"],
    [512, "1 KB"],
    [1500, "1 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1310720, "1.3 MB"], // 1.25 MB: the tie goes up
    [2621440, "2.5 MB"],
    [10 * 1048576, "10.0 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatCompressedSize(bytes)).toBe(text);
  });
});

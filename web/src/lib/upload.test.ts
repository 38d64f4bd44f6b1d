import { beforeEach, describe, expect, test } from "vitest";
import { FakeBridge } from "../../test/fakeBridge";
import { setTransport } from "../bridge/client";
import { BridgeFailure } from "../bridge/failure";
import type { CompressResult, QualityTier } from "../bridge/types";
import { prepareUpload } from "./upload";

let bridge: FakeBridge;

const answer = (srcPath: string): CompressResult => ({
  src_path: srcPath,
  dest_path: "/shoot/day1/Snapvale-compressed/IMG_1.jpg",
  file_name: "IMG_1.PNG",
  original_bytes: 9000,
  compressed_bytes: 4000,
  width: 10,
  height: 10,
  sha256: "f".repeat(64),
});

beforeEach(() => {
  bridge = new FakeBridge().on("compress_tier", (a) => answer(a.srcPath as string));
  setTransport(bridge);
});

describe("prepareUpload", () => {
  test.each<[QualityTier, string, string]>([
    ["maximum", "IMG_1.jpg", "image/jpeg"],
    // A link read from its file may hold an alias, which is passed on as it is.
    ["high" as QualityTier, "IMG_1.jpg", "image/jpeg"],
    ["original", "IMG_1.PNG", "image/png"],
  ])("tier %s names the file %s as %s", async (tier, filename, contentType) => {
    const { result, file } = await prepareUpload("/shoot/day1/IMG_1.PNG", "day1/IMG_1.PNG", tier);
    expect(bridge.argsOf("compress_tier")).toEqual([{ srcPath: "/shoot/day1/IMG_1.PNG", destPath: null, tier }]);
    expect(result).toEqual(answer("/shoot/day1/IMG_1.PNG"));
    expect(file).toEqual({
      client_file_id: "day1/IMG_1.PNG",
      path: "/shoot/day1/Snapvale-compressed/IMG_1.jpg",
      filename,
      content_type: contentType,
      sha256: "f".repeat(64),
      size: 4000,
      folder_path: "day1",
      upload_quality: tier,
    });
  });

  test("a photo at the top of the folder has no folder path", async () => {
    const { file } = await prepareUpload("/shoot/a.nef", "a.nef", "original");
    expect(file.folder_path).toBeNull();
    expect(file.content_type).toBe("application/octet-stream");
  });

  test("a relative path of 200 characters gives the last 128 as the client file id", async () => {
    const rel = `${"d".repeat(150)}/${"x".repeat(45)}.jpg`;
    expect(rel).toHaveLength(200);
    const { file } = await prepareUpload(`/shoot/${rel}`, rel, "standard");
    expect(file.client_file_id).toBe(rel.slice(72));
    expect(file.client_file_id).toHaveLength(128);
  });

  test("a cut through a two-unit character leaves out its lone half", async () => {
    const rel = `a/📷${"x".repeat(123)}.jpg`; // the camera is two UTF-16 units, cut between them
    expect(rel).toHaveLength(131);
    const { file } = await prepareUpload(`/shoot/${rel}`, rel, "standard");
    expect(file.client_file_id).toBe(`${"x".repeat(123)}.jpg`);
    expect(() => encodeURIComponent(file.client_file_id)).not.toThrow();
  });

  test("a failed compression fails with its text and builds no record", async () => {
    bridge.fail("compress_tier", "read /shoot/a.jpg: No such file or directory");
    await expect(prepareUpload("/shoot/a.jpg", "a.jpg", "standard")).rejects.toStrictEqual(
      new BridgeFailure("read /shoot/a.jpg: No such file or directory"),
    );
  });
});

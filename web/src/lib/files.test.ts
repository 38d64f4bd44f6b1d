import { describe, expect, test } from "vitest";
import { baseName, contentTypeFor, folderOf, stemOf } from "./files";

describe("file names", () => {
  test.each([
    ["/a/b/c.jpg", "c.jpg"],
    ["C:\\shoots\\day1\\IMG_1.CR2", "IMG_1.CR2"],
    ["C:\\shoots/day1\\x/y.png", "y.png"],
    ["C:/shoots\\day1/x\\y.png", "y.png"],
    ["plain.jpg", "plain.jpg"],
    ["/trailing/", ""],
  ])("baseName of %s is %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  test.each([
    ["photo.jpg", "photo"],
    ["my.photo.final.jpeg", "my.photo.final"],
    [".jpg", ".jpg"],
    ["noext", "noext"],
    ["trailing.", "trailing"],
  ])("stemOf %s is %s", (name, stem) => {
    expect(stemOf(name)).toBe(stem);
  });

  test.each([
    ["a.jpg", null],
    ["/a.jpg", null],
    ["day1/a.jpg", "day1"],
    ["day1/ceremony/a.jpg", "day1/ceremony"],
    ["day1\\a.jpg", null],
  ])("folderOf %s is %s", (rel, folder) => {
    expect(folderOf(rel)).toBe(folder);
  });

  test.each([
    ["a.jpg", "image/jpeg"],
    ["a.JPEG", "image/jpeg"],
    ["a.png", "image/png"],
    ["a.webp", "image/webp"],
    ["a.heic", "image/heic"],
    ["A.HEIF", "image/heic"],
    ["a.tif", "image/tiff"],
    ["a.tiff", "image/tiff"],
    ["a.avif", "image/avif"],
    ["a.gif", "image/gif"],
    ["a.bmp", "image/bmp"],
    ["a.nef", "application/octet-stream"],
    ["a.CR3", "application/octet-stream"],
    ["png", "image/png"],
    ["a.png.txt", "application/octet-stream"],
    ["a.constructor", "application/octet-stream"],
  ])("contentTypeFor %s is %s", (name, type) => {
    expect(contentTypeFor(name)).toBe(type);
  });
});

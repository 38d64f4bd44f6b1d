import { compressTier } from "../bridge/commands";
import type { CompressResult, QualityTier, UpFile } from "../bridge/types";
import { baseName, contentTypeFor, folderOf, stemOf } from "./files";

const CLIENT_FILE_ID_UNITS = 128;

/**
 * The last 128 UTF-16 code units of the relative path. A cut through a surrogate pair would leave
 * half a character, which no JSON reader on the native side accepts, so that half is left out.
 */
export function clientFileId(relPath: string): string {
  if (relPath.length <= CLIENT_FILE_ID_UNITS) return relPath;
  const tail = relPath.slice(-CLIENT_FILE_ID_UNITS);
  const first = tail.charCodeAt(0);
  return first >= 0xdc00 && first <= 0xdfff ? tail.slice(1) : tail;
}

export interface PreparedUpload {
  result: CompressResult;
  file: UpFile;
}

/** Compresses one photo to the tier and builds the record that `upload_files` takes for it. */
export async function prepareUpload(
  srcPath: string,
  relPath: string,
  tier: QualityTier,
): Promise<PreparedUpload> {
  const result = await compressTier(srcPath, tier);
  const original = tier === "original";
  const sourceName = baseName(srcPath);
  const filename = original ? sourceName : `${stemOf(sourceName)}.jpg`;
  const file: UpFile = {
    client_file_id: clientFileId(relPath),
    path: result.dest_path,
    filename,
    content_type: original ? contentTypeFor(filename) : "image/jpeg",
    sha256: result.sha256,
    size: result.compressed_bytes,
    folder_path: folderOf(relPath),
    upload_quality: tier,
  };
  return { result, file };
}

// Prints, as JSON, every record of one WARC file as warcio (npm) parses it: the record's offset
// in the file, its WARC headers in order as written, and the SHA-1 (base32, "sha1:" prefix) of
// its raw block. NODE_PATH must reach the folder where warcio is installed.
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const { WARCParser } = require("warcio");

const base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

function base32(bytes) {
  let bits = 0;
  let value = 0;
  let out = "";
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += base32Alphabet[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += base32Alphabet[(value << (5 - bits)) & 31];
  while (out.length % 8) out += "=";
  return out;
}

async function main(path) {
  const parser = new WARCParser(fs.createReadStream(path), {
    keepHeadersCase: true,
    parseHttp: false,
  });
  const records = [];
  for await (const record of parser) {
    const offset = parser.offset;
    const headers = [...record.warcHeaders.headers.entries()];
    const block = await record.readFully(false);
    const sha1 = crypto.createHash("sha1").update(block).digest();
    records.push({ offset, headers, block_sha1: "sha1:" + base32(sha1) });
  }
  process.stdout.write(JSON.stringify(records));
}

main(process.argv[2]).catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + "\n");
  process.exit(1);
});

import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { readRelayFrame } from "../src/relayFrame.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const srcDir = path.join(here, "..", "src");
const tableFile = path.join(here, "..", "..", "src", "commands", "src", "table.cpp");

function sources() {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(js|jsx)$/.test(e.name)) out.push(fs.readFileSync(p, "utf8"));
    }
  };
  walk(srcDir);
  return out.join("\n");
}

function frame(kind, first, second) {
  const a = Buffer.from(first, "latin1"), b = Buffer.from(second, "latin1");
  const out = Buffer.alloc(9 + a.length + b.length);
  out.writeUInt8(kind, 0);
  out.writeUInt32LE(a.length, 1);
  a.copy(out, 5);
  out.writeUInt32LE(b.length, 5 + a.length);
  b.copy(out, 9 + a.length);
  return out;
}

test("relay frames are read by their lengths, and a cut frame is refused", () => {
  const f = readRelayFrame(frame(1, '{"frame":7,"width":320}', "\xff\xd8jpeg"));
  assert.equal(f.kind, 1);
  assert.deepEqual(f.meta, { frame: 7, width: 320 });
  assert.equal(Buffer.from(f.second).toString("latin1"), "\xff\xd8jpeg");
  const telemetry = readRelayFrame(frame(2, '{"type":"telemetry"}', ""));
  assert.deepEqual([telemetry.kind, telemetry.meta, telemetry.second.length], [2, { type: "telemetry" }, 0]);
  assert.equal(readRelayFrame(frame(1, "not json", "x")).meta, null);
  const whole = frame(1, "{}", "abcdef");
  for (const cut of [0, 4, 8, whole.length - 1]) assert.equal(readRelayFrame(whole.subarray(0, cut)), null, `cut at ${cut}`);
  // A first length beyond the message.
  const lying = Buffer.from(whole);
  lying.writeUInt32LE(1000, 1);
  assert.equal(readRelayFrame(lying), null);
});

// Commands the page does not call, and why.
const NOT_CALLED = {
  local_set_native_menu_labels: "the page is English only, so the native menu keeps its built-in labels",
  local_delete_agent_qa_project: "removes the agent test harness's own projects; no researcher's road leads there",
};

test("every command of the dispatcher's table is called from some view", () => {
  const names = [...fs.readFileSync(tableFile, "utf8").matchAll(/\{"([a-z_]+)", Mode::/g)].map((m) => m[1]);
  assert.ok(names.length > 150, "the table was read");
  const text = sources();
  const called = (n) => new RegExp(`["']${n}["']`).test(text);
  const missing = names.filter((n) => !called(n) && !(n in NOT_CALLED));
  assert.deepEqual(missing, []);
  // A name listed as left out that a view calls after all should leave the list.
  assert.deepEqual(Object.keys(NOT_CALLED).filter(called), []);
  for (const n of Object.keys(NOT_CALLED)) assert.ok(names.includes(n), `${n} is in the table`);
});

test("every text the views ask for is in the dictionary", () => {
  const dictionary = JSON.parse(fs.readFileSync(path.join(here, "..", "en-ui-dictionary.json"), "utf8"));
  const keys = new Set([...sources().matchAll(/\bt\("([^"]+)"/g)].map((m) => m[1]));
  assert.deepEqual([...keys].filter((k) => !(k in dictionary)), []);
});

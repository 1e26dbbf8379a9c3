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
// Reached by the project, video, zone and tracking views, which are written separately.
const PROJECT_VIEWS = [
  "local_open_project", "local_rename_group", "local_set_group_role", "local_set_group_tracking_settings", "local_reorder_groups",
  "local_create_subject", "local_list_subjects", "local_create_protocol", "local_list_protocols", "local_get_protocol",
  "local_update_protocol_phases", "local_update_protocol", "local_delete_protocol", "local_delete_video", "local_preview_video_removal",
  "local_import_video", "local_register_video", "local_set_video_tracking_settings", "local_set_video_assay_template",
  "local_set_video_assay_session_record", "local_set_video_review", "local_set_video_review_annotations", "local_set_video_session",
  "local_set_video_phase_segments", "local_list_tracks", "local_get_project_zones", "local_set_project_zones", "local_get_group_zones",
  "local_set_group_zones", "local_get_zone_frame_overlay", "local_get_calibration", "local_delete_calibration", "local_audit_video_arena",
  "local_get_video_tracking_status", "local_list_video_tracking_jobs", "local_delete_tracking_data", "local_write_tracking_artifact",
  "local_promote_tracking_variant", "local_list_project_relative_files", "local_read_project_relative_file",
  "local_write_project_relative_file", "local_resolve_project_relative_file_path", "local_save_text_file",
];

test("every command of the dispatcher's table is called from some view", () => {
  const names = [...fs.readFileSync(tableFile, "utf8").matchAll(/\{"([a-z_]+)", Mode::/g)].map((m) => m[1]);
  assert.ok(names.length > 150, "the table was read");
  const text = sources();
  const called = (n) => new RegExp(`["']${n}["']`).test(text);
  const missing = names.filter((n) => !called(n) && !(n in NOT_CALLED) && !PROJECT_VIEWS.includes(n));
  assert.deepEqual(missing, []);
  // A name listed as left out that a view calls after all should leave the list.
  assert.deepEqual(Object.keys(NOT_CALLED).filter(called), []);
  for (const n of [...Object.keys(NOT_CALLED), ...PROJECT_VIEWS]) assert.ok(names.includes(n), `${n} is in the table`);
});

test("every text the views ask for is in the dictionary", () => {
  const dictionary = JSON.parse(fs.readFileSync(path.join(here, "..", "en-ui-dictionary.json"), "utf8"));
  const keys = new Set([...sources().matchAll(/\bt\("([^"]+)"/g)].map((m) => m[1]));
  assert.deepEqual([...keys].filter((k) => !(k in dictionary)), []);
});

// One binary message of the local frame relay: kind, first part, second part,
// each part after its little-endian 32-bit length. A message cut short gives null.
export function readRelayFrame(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 9) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const kind = view.getUint8(0);
  const firstLength = view.getUint32(1, true);
  if (5 + firstLength + 4 > bytes.length) return null;
  const secondLength = view.getUint32(5 + firstLength, true);
  if (9 + firstLength + secondLength > bytes.length) return null;
  const first = bytes.subarray(5, 5 + firstLength);
  const second = bytes.subarray(9 + firstLength, 9 + firstLength + secondLength);
  let meta = null;
  try {
    meta = JSON.parse(new TextDecoder().decode(first));
  } catch (e) {
    meta = null;
  }
  return { kind, meta, first, second };
}

// Every text of the page comes from the English dictionary, by key.
import dictionary from "../en-ui-dictionary.json" with { type: "json" };

const missing = new Set();

export function t(key, ...values) {
  const text = dictionary[key];
  if (text === undefined) {
    missing.add(key);
    return key;
  }
  return text.replace(/\{\{value(\d)\}\}/g, (_, n) => (values[Number(n)] === undefined ? "" : String(values[Number(n)])));
}

export function missingKeys() {
  return Array.from(missing);
}


// A name of the code (camel or snake case) as dotted lower-case key words.
export function keyPart(name) {
  return String(name).replace(/[A-Z]/g, (c) => `.${c.toLowerCase()}`).replace(/_/g, ".");
}

import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";

// One command run from a button: its answer, or its failure as the command's
// own text, and whether it is still running.
export function useRun() {
  const [state, setState] = useState({ busy: false, value: undefined, error: null, done: false });
  const run = async (command, args = {}, options = {}) => {
    setState({ busy: true, value: undefined, error: null, done: false });
    try {
      const value = await invoke(command, args, options);
      setState({ busy: false, value, error: null, done: true });
      return { value };
    } catch (error) {
      setState({ busy: false, value: undefined, error, done: true });
      return { error };
    }
  };
  return [state, run];
}

// Runs a read again and again while the view is on screen.
export function usePoll(read, intervalMs, deps) {
  const [state, setState] = useState({ value: undefined, error: null });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    let timer = 0;
    const tick = async () => {
      try {
        const value = await read();
        if (live.current) setState({ value, error: null });
      } catch (error) {
        if (live.current) setState((s) => ({ value: s.value, error }));
      }
      if (live.current) timer = setTimeout(tick, intervalMs);
    };
    tick();
    return () => {
      live.current = false;
      clearTimeout(timer);
    };
  }, deps);
  return state;
}

// The latest payload of one program event.
export function useEvent(name) {
  const [payload, setPayload] = useState(null);
  useEffect(() => listen(name, (e) => setPayload(e.payload)), [name]);
  return [payload, setPayload];
}

function scalar(v) {
  if (v === null || v === undefined) return "";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}

// A command's answer as it came: an object as a table of its members, a list
// as one table row per element, anything else as its text.
export function Value({ value, id }) {
  if (value === undefined) return null;
  if (Array.isArray(value)) {
    if (value.length === 0) return <p class="notice" id={id} data-empty="1">{t("app.nothing.listed")}</p>;
    if (value.every((v) => v && typeof v === "object" && !Array.isArray(v))) {
      const keys = Array.from(new Set(value.flatMap((v) => Object.keys(v))));
      return (
        <table class="table" id={id}>
          <thead><tr>{keys.map((k) => <th key={k}>{k}</th>)}</tr></thead>
          <tbody>{value.map((row, i) => <tr key={i}>{keys.map((k) => <td key={k} data-key={k}>{scalar(row[k])}</td>)}</tr>)}</tbody>
        </table>
      );
    }
    return <ul class="list" id={id}>{value.map((v, i) => <li key={i} class="list-item">{scalar(v)}</li>)}</ul>;
  }
  if (value && typeof value === "object") {
    return (
      <table class="table" id={id}>
        <tbody>{Object.entries(value).map(([k, v]) => <tr key={k}><th>{k}</th><td data-key={k}>{scalar(v)}</td></tr>)}</tbody>
      </table>
    );
  }
  return <p class="notice notice-value" id={id}>{value === null ? t("app.done") : scalar(value)}</p>;
}

// A running command's state below its button: a moving bar while it works,
// then its answer or its failure.
export function Outcome({ state, id }) {
  return (
    <div class="outcome" id={id} data-busy={state.busy ? "1" : "0"} data-done={state.done ? "1" : "0"}>
      {state.busy && <Working />}
      {state.error && <Failure error={state.error} />}
      {state.done && !state.error && <Value value={state.value} id={id ? id + "-value" : undefined} />}
    </div>
  );
}

// Work without a measure of its own: a bar that moves while it lasts.
export function Working() {
  return (
    <svg class="progress progress-working" viewBox="0 0 100 10" preserveAspectRatio="none" role="progressbar" aria-label={t("app.working")}>
      <rect class="progress-track" x="0" y="0" width="100" height="10" />
      <rect class="progress-fill progress-sweep" x="0" y="0" width="30" height="10" />
    </svg>
  );
}

export function Field({ id, label, value, onInput, type = "text", placeholder }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      <input class="input" id={id} type={type} value={value} placeholder={placeholder}
        onInput={(e) => onInput(e.currentTarget.value)} />
    </label>
  );
}

export function Area({ id, label, value, onInput, rows = 4 }) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      <textarea class="input textarea" id={id} rows={rows} value={value} onInput={(e) => onInput(e.currentTarget.value)} />
    </label>
  );
}

export function Button({ id, act, label, onClick, disabled, secondary }) {
  return (
    <button class={`button ${secondary ? "button-secondary" : "button-primary"}`} id={id} data-act={act} disabled={disabled} onClick={onClick}>{label}</button>
  );
}

export function Panel({ id, title, children }) {
  return (
    <section class="panel" id={id}>
      <h2 class="panel-title">{title}</h2>
      {children}
    </section>
  );
}

// A text the user typed as JSON; the parse failure is shown as the parser's text.
export function parseJson(text) {
  try {
    return { value: JSON.parse(text) };
  } catch (e) {
    return { error: e };
  }
}

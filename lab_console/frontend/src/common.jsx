import { useEffect, useRef, useState, useCallback } from "preact/hooks";
import { t } from "./i18n.js";

// A command's answer as the view shows it: loading, the value, its failure,
// or the state of a command that this build does not offer yet.
export function useCommand(run, deps) {
  const [state, setState] = useState({ loading: true, value: null, error: null });
  const reload = useCallback(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    run()
      .then((value) => live && setState({ loading: false, value, error: null }))
      .catch((error) => live && setState({ loading: false, value: null, error }));
    return () => {
      live = false;
    };
  }, deps);
  useEffect(reload, [reload]);
  return [state, reload];
}

export function Failure({ error }) {
  if (!error) return null;
  if (error.unavailable)
    return <p class="notice notice-unavailable" data-unavailable={error.command}>{t("app.command.value0.is.not.available.yet.in.this", error.command)}</p>;
  return <p class="notice notice-error">{String(error.message || error)}</p>;
}

export function Loading({ state }) {
  if (state.loading) return <p class="notice">{t("app.loading")}</p>;
  return <Failure error={state.error} />;
}

// A bar of progress from 0 to 1, drawn as SVG.
export function Progress({ fraction }) {
  const f = Math.max(0, Math.min(1, Number(fraction) || 0));
  return (
    <svg class="progress" viewBox="0 0 100 10" preserveAspectRatio="none" role="progressbar" aria-valuenow={Math.round(f * 100)}>
      <rect class="progress-track" x="0" y="0" width="100" height="10" />
      <rect class="progress-fill" x="0" y="0" width={100 * f} height="10" />
    </svg>
  );
}

// A field that takes the focus when it appears, with its text selected, as a
// rename field should.
export function useFocusOnShow() {
  const ref = useRef(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    if (el.select) el.select();
  }, []);
  return ref;
}

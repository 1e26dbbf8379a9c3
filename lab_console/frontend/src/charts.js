// The chart module is loaded the first time a chart shows.
import { h } from "preact";
import { useEffect, useState } from "preact/hooks";

let loading = null;
export function useCharts() {
  const [charts, setCharts] = useState(null);
  useEffect(() => {
    if (!loading) loading = import("./ScenarioChartView.jsx").then((m) => m.default(h));
    let live = true;
    loading.then((c) => live && setCharts(c));
    return () => {
      live = false;
    };
  }, []);
  return charts;
}

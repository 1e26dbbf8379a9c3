// Placeholder for the scenario chart view, loaded when first needed.
export default function ScenarioChartView() {
  return null;
}

import { useEffect, useState } from "preact/hooks";
import { invoke } from "../ipc.js";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";

// The project (and its group) a view works in: the open one by default.
export function useProjectPick(current, withGroup) {
  const [projects, setProjects] = useState([]);
  const [groups, setGroups] = useState([]);
  const [projectId, setProjectId] = useState(current ? current.id : "");
  const [groupId, setGroupId] = useState("");
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke("local_list_projects", {})
      .then((list) => {
        setProjects(list || []);
        if (!projectId && list && list.length) setProjectId(list[0].id);
      })
      .catch(setError);
  }, []);
  useEffect(() => {
    if (!withGroup || !projectId) return;
    invoke("local_list_groups", { projectId })
      .then((list) => {
        setGroups(list || []);
        setGroupId(list && list.length ? list[0].id : "");
      })
      .catch(setError);
  }, [projectId]);
  const picker = (
    <div class="panel-row">
      <label class="field">
        <span class="field-label">{t("app.project")}</span>
        <select class="select" id="pick-project" value={projectId} onChange={(e) => setProjectId(e.currentTarget.value)}>
          {projects.map((p) => <option key={p.id} value={p.id}>{p.name}</option>)}
        </select>
      </label>
      {withGroup && (
        <label class="field">
          <span class="field-label">{t("app.group")}</span>
          <select class="select" id="pick-group" value={groupId} onChange={(e) => setGroupId(e.currentTarget.value)}>
            {groups.map((g) => <option key={g.id} value={g.id}>{g.name}</option>)}
          </select>
        </label>
      )}
      <Failure error={error} />
    </div>
  );
  return { projectId, groupId, picker, projects, groups };
}

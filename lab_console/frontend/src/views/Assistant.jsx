import { useState } from "preact/hooks";
import { t } from "../i18n.js";
import { Failure } from "../common.jsx";
import { Area, Button, Field, Outcome, Panel, parseJson, useRun } from "./kit.jsx";

// A provider key goes into the keyring and is never read back: the page only
// asks whether one is stored.
function Keys({ profileId, setProfileId }) {
  const [secret, setSecret] = useState("");
  const [state, run] = useRun();
  const [has, runHas] = useRun();
  const check = () => runHas("local_llm_secret_has", { profileId });
  return (
    <Panel id="assistant-keys" title={t("agent-chat-panel.provider.key")}>
      <div class="panel-row">
        <Field id="assistant-profile" label={t("agent-chat-panel.provider.profile")} value={profileId} onInput={setProfileId} />
        <Field id="assistant-secret" type="password" label={t("agent-chat-panel.api.key")} value={secret} onInput={setSecret} />
        <Button id="assistant-secret-save" label={t("agent-chat-panel.store.key")} disabled={!profileId || !secret}
          onClick={async () => { await run("local_llm_secret_set", { profileId, secret }); setSecret(""); check(); }} />
        <Button id="assistant-secret-delete" secondary label={t("agent-chat-panel.remove.key")}
          onClick={async () => { await run("local_llm_secret_delete", { profileId }); check(); }} />
        <Button id="assistant-secret-check" secondary label={t("agent-chat-panel.is.a.key.stored")} onClick={check} />
      </div>
      <Outcome state={state} id="assistant-secret-outcome" />
      {has.done && !has.error && (
        <p class="notice" id="assistant-secret-stored" data-stored={has.value ? "1" : "0"}>
          {has.value ? t("agent-chat-panel.a.key.is.stored") : t("agent-chat-panel.no.key.is.stored")}
        </p>
      )}
      <Failure error={has.error} />
    </Panel>
  );
}

function ToolCalls({ calls }) {
  if (!calls || !calls.length) return null;
  return (
    <ul class="list tool-calls">
      {calls.map((c, i) => (
        <li key={c.id || i} class="list-item tool-call" data-tool={c.name}>
          <span>{t("agent-chat-panel.tool.call.value0", c.name)}</span>
          <code class="list-item-meta">{c.argumentsJson}</code>
        </li>
      ))}
    </ul>
  );
}

export function AssistantView() {
  const [profileId, setProfileId] = useState("default");
  const [baseUrl, setBaseUrl] = useState("");
  const [model, setModel] = useState("");
  const [protocol, setProtocol] = useState("chat_completions");
  const [authMode, setAuthMode] = useState("bearer");
  const [tools, setTools] = useState("[]");
  const [text, setText] = useState("");
  const [messages, setMessages] = useState([]);
  const [thread, setThread] = useState(null);
  const [chat, runChat] = useRun();
  const [clip, runClip] = useRun();
  const [toolsError, setToolsError] = useState(null);

  async function send() {
    const parsed = parseJson(tools);
    setToolsError(parsed.error || null);
    if (parsed.error) return;
    const next = [...messages, { role: "user", content: text }];
    setMessages(next);
    setText("");
    const request = { profileId, protocol, baseUrl, model, authMode, messages: next, tools: parsed.value };
    if (thread) request.remoteThreadId = thread;
    const r = await runChat("local_llm_gateway_chat", { request });
    if (r.error) return;
    const reply = r.value || {};
    if (reply.remoteThreadId) setThread(reply.remoteThreadId);
    setMessages([...next, { role: "assistant", content: reply.content || "", toolCalls: reply.toolCalls || [] }]);
  }
  const last = [...messages].reverse().find((m) => m.role === "assistant");
  return (
    <div class="families-view" id="assistant-view">
      <Keys profileId={profileId} setProfileId={setProfileId} />
      <Panel id="assistant-chat" title={t("agent-chat-panel.assistant")}>
        <div class="panel-row">
          <Field id="assistant-base-url" label={t("agent-chat-panel.gateway.address")} value={baseUrl} onInput={setBaseUrl} />
          <Field id="assistant-model" label={t("agent-chat-panel.model")} value={model} onInput={setModel} />
          <label class="field">
            <span class="field-label">{t("agent-chat-panel.protocol")}</span>
            <select class="select" id="assistant-protocol" value={protocol} onChange={(e) => setProtocol(e.currentTarget.value)}>
              <option value="chat_completions">chat_completions</option>
              <option value="responses">responses</option>
            </select>
          </label>
          <label class="field">
            <span class="field-label">{t("agent-chat-panel.authentication")}</span>
            <select class="select" id="assistant-auth" value={authMode} onChange={(e) => setAuthMode(e.currentTarget.value)}>
              <option value="bearer">bearer</option>
              <option value="none">none</option>
            </select>
          </label>
        </div>
        <Area id="assistant-tools" label={t("agent-chat-panel.tools")} value={tools} onInput={setTools} rows={2} />
        <Failure error={toolsError} />
        <ul class="list" id="assistant-messages">
          {messages.map((m, i) => (
            <li key={i} class={`chat-message chat-${m.role}`} data-role={m.role}>
              <p class="chat-text">{m.content}</p>
              <ToolCalls calls={m.toolCalls} />
            </li>
          ))}
        </ul>
        <div class="panel-row">
          <Area id="assistant-input" label={t("agent-chat-panel.message")} value={text} onInput={setText} rows={2} />
          <Button id="assistant-send" label={t("agent-chat-panel.send")} disabled={!text || chat.busy} onClick={send} />
        </div>
        <Outcome state={{ ...chat, done: false }} id="assistant-chat-outcome" />
        <div class="panel-row">
          <Button id="assistant-copy" secondary label={t("agent-chat-panel.copy.reply")} disabled={!last}
            onClick={() => runClip("local_clipboard_write_text", { text: last ? last.content : "" })} />
          <Button id="assistant-paste" secondary label={t("agent-chat-panel.paste")}
            onClick={async () => { const r = await runClip("local_clipboard_read_text", {}); if (!r.error && typeof r.value === "string") setText(r.value); }} />
        </div>
        <Outcome state={clip} id="assistant-clipboard" />
      </Panel>
    </div>
  );
}

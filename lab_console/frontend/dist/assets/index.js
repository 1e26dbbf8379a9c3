// Placeholder application: mounts a minimal view, asks the program for its
// version through the command bridge and then clears the loading screen.
const ipc = window.__ZORVELA_IPC__;

function mount(root) {
  const app = document.createElement("div");
  app.className = "app";
  const header = document.createElement("div");
  header.className = "app-placeholder-header";
  header.textContent = "Zorvela Dariza";
  const body = document.createElement("div");
  body.className = "app-placeholder-body";
  const version = document.createElement("div");
  version.className = "app-placeholder-version";
  version.id = "app-version";
  body.appendChild(version);
  app.appendChild(header);
  app.appendChild(body);
  root.appendChild(app);
  return version;
}

async function start() {
  const version = mount(document.getElementById("root"));
  try {
    const versions = await ipc.invoke("platform_format_versions", {});
    version.textContent = "Version " + versions.app_version;
  } catch (err) {
    version.textContent = String(err);
  }
  document.getElementById("app-loader").classList.add("loaded");
  document.documentElement.dataset.ready = "1";
}

start();

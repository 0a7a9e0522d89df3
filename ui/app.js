// Start-up screen: proves the path page -> desktop host -> command registry and back.
const host = window.__QUILLMARSH__;

function failureText(failure) {
  if (failure && typeof failure === "object" && "message" in failure) return String(failure.message);
  return String(failure);
}

export function invokeCommand(name, args = {}) {
  if (!host) return Promise.reject(new Error("Quillmarsh runs inside its desktop window."));
  return host.invoke(name, args);
}

function render() {
  const root = document.getElementById("root");
  const card = document.createElement("main");
  card.className = "start-card";
  const logo = document.createElement("img");
  logo.src = "/quillmarsh-icon.png";
  logo.alt = "";
  logo.className = "start-logo";
  const title = document.createElement("h1");
  title.textContent = "Quillmarsh";
  const line = document.createElement("p");
  line.textContent = "Consent-based bulk email campaigns";
  const status = document.createElement("p");
  status.id = "app-version";
  status.className = "status-pill";
  status.textContent = "Starting…";
  card.append(logo, title, line, status);
  root.replaceChildren(card);
  return status;
}

const status = render();
invokeCommand("runtime_status")
  .then((runtime) => {
    status.textContent = "Version " + runtime.appVersion;
    status.classList.add("is-ready");
    document.documentElement.dataset.appVersion = runtime.appVersion;
  })
  .catch((failure) => {
    status.textContent = "Operation failed: " + failureText(failure);
    status.classList.add("is-failed");
  });

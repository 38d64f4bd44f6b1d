// The shell's own stand-in page: embedded while the page project has no build output, so the
// window, the bridge and the events can be tried end to end. It carries a minimal bridge client.
const handlers = new Map();

window.__snapvaleEvent = (name, payload) => {
  for (const handler of handlers.get(name) ?? []) handler(payload);
};

function call(cmd, args = {}) {
  return window.webkit.messageHandlers.snapvale.postMessage({ cmd, args }).catch((e) => {
    throw e instanceof Error ? e.message : String(e);
  });
}

async function listen(event, handler) {
  if (!handlers.has(event)) handlers.set(event, []);
  handlers.get(event).push(handler);
  await call("shell:listen", { event });
}

function row(label, text) {
  const p = document.createElement("p");
  const b = document.createElement("b");
  b.textContent = label + ": ";
  p.append(b, document.createTextNode(text));
  return p;
}

function render() {
  const root = document.getElementById("root");
  const header = document.createElement("header");
  const icon = document.createElement("img");
  icon.src = "/icon.svg";
  icon.alt = "";
  const title = document.createElement("h1");
  title.textContent = "Snapvale";
  header.append(icon, title);

  const main = document.createElement("main");
  const card = document.createElement("div");
  card.className = "card";
  const intro = document.createElement("p");
  intro.className = "muted";
  intro.textContent = "The page build is not part of this build: this is the window shell's stand-in page.";
  const links = row("Linked folders", "asking…");
  links.id = "links";
  const events = row("Events received", "0");
  events.id = "events";
  card.append(intro, links, events);
  main.append(card);
  root.replaceChildren(header, main);

  call("list_links").then(
    (list) => links.replaceChildren(...row("Linked folders", JSON.stringify(list)).childNodes),
    (text) => links.replaceChildren(...row("Linked folders", text).childNodes),
  );
  let count = 0;
  listen("watcher://file-ready", () => {
    count += 1;
    events.replaceChildren(...row("Events received", String(count)).childNodes);
  });
}

render();

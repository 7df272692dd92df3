// The API reference view: the agent's own document (GET /openapi.json) drawn by Swagger UI's
// static distribution, which the console server serves from the project's installed copy under
// vendor/swagger-ui/. Loaded after app.js, whose VIEWS, el and state it uses.
"use strict";

let swaggerUi = null;  // the promise of window.SwaggerUIBundle, loaded once

function loadSwaggerUi() {
  if (!swaggerUi) {
    swaggerUi = new Promise((resolve, reject) => {
      document.head.appendChild(el("link", { rel: "stylesheet", href: "vendor/swagger-ui/swagger-ui.css" }));
      const script = el("script", { src: "vendor/swagger-ui/swagger-ui-bundle.js" });
      script.addEventListener("load", () => resolve(window.SwaggerUIBundle));
      script.addEventListener("error", () => {
        swaggerUi = null;
        script.remove();
        reject(new Error("Swagger UI is not installed: run scripts/install-node-tools.sh."));
      });
      document.head.appendChild(script);
    });
  }
  return swaggerUi;
}

VIEWS.reference = async (root) => {
  root.appendChild(el("h2", { text: "API reference" }));
  const source = `${state.agent}/openapi.json`;
  root.appendChild(el("p", { class: "muted" },
    "The agent's API as it describes itself: ", el("a", { href: source, target: "_blank", rel: "noopener", text: source }),
    ". The WebSocket paths and the peer link's messages are in the introduction."));
  const host = el("div", { class: "reference" });
  root.appendChild(host);
  const SwaggerUIBundle = await loadSwaggerUi();
  SwaggerUIBundle({
    url: source,
    domNode: host,
    deepLinking: false,
    validatorUrl: null,  // no outside validator: nothing leaves this computer
    defaultModelsExpandDepth: 0,
  });
};

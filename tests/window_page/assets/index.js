// A stand-in page for builds without the web UI: proves the module script, the shell global and
// one command round trip.
const status = document.getElementById("status");
const shell = window.__TARVIX_SHELL__;
if (!shell) {
  status.textContent = "no shell";
} else {
  shell.invoke("plugin:app|version", {}).then(
    (version) => { status.textContent = "version " + version; },
    (error) => { status.textContent = "error " + error; },
  );
}

// A stand-in for the web UI while ui/ has not been built: it only says so.
const root = document.getElementById('root');
if (root) {
  root.textContent = 'Talvick — the web UI has not been built into this program.';
}

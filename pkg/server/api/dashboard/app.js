// Minimal console: shows who is signed in, or asks to sign in.
(async function () {
  const status = document.getElementById("status");
  try {
    const r = await fetch("/api/v1/operator/me", { credentials: "same-origin" });
    status.textContent = r.ok ? "Signed in." : "Sign in with an operator account to manage this control plane.";
  } catch (e) {
    status.textContent = "The control plane cannot be reached.";
  }
})();

// The page's security policy, as the program's window serves it. The browser tests add it to
// every document the test host serves, so a script, style or font the policy would block shows
// up as a violation here too.
export const pagePolicy = [
  "default-src 'self'",
  "img-src 'self' asset: http://asset.localhost asset: https://asset.localhost blob: data:",
  "style-src 'unsafe-inline' 'self'",
  "connect-src 'self' ipc: http://ipc.localhost ipc: https://ipc.localhost",
].join("; ");

/** Serves every page document under the policy and collects the policy's complaints. */
export async function enforcePolicy(context, hostUrl) {
  const violations = [];
  // The event stream never ends, so it is left to the browser: only documents get the policy.
  const isDocument = (url) => url.origin === hostUrl && url.pathname !== "/events" && !/\.[a-z0-9]+$/i.test(url.pathname);
  await context.route(isDocument, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": pagePolicy } });
  });
  context.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
  });
  return violations;
}

// The sign-in screen: e-mail and password (with a studio choice when the account has several), or
// approval in the browser for accounts that sign in with Google. Either way it ends by handing
// an Account to the root view; the token and its keeping belong to the application.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { Eye, EyeOff, Info } from "lucide-react";
import type { Account, Backend, BrowserSignIn, Workspace } from "../bridge";
import { Button } from "../controls/Button";
import { GoogleMark } from "../controls/icons";
import { Select } from "../controls/Select";
import { Mark, ServiceNameMark } from "../brand";
import { errorText } from "../errors";
import { BrowserApproval } from "./BrowserApproval";

export const POLL_INTERVAL_MS = 2000;
export const EXPIRED = "The browser sign-in expired. Try again.";

export interface SignInProps {
  backend: Backend;
  initialError: string | null;
  onSignedIn: (account: Account) => void;
}

export function SignIn({ backend, initialError, onSignedIn }: SignInProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [passwordShown, setPasswordShown] = useState(false);
  const [studios, setStudios] = useState<Workspace[] | null>(null);
  const [studio, setStudio] = useState("");
  const [session, setSession] = useState<BrowserSignIn | null>(null);
  const [approved, setApproved] = useState<Account | null>(null);
  const [error, setError] = useState<string | null>(initialError);
  const [busy, setBusy] = useState(false);
  const [starting, setStarting] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Polls the pending browser sign-in, one request at a time, until it is approved, fails or
  // expires. Leaving the screen or cancelling ends the loop and makes a late answer count for
  // nothing.
  useEffect(() => {
    if (!session || approved) return;
    let over = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = async () => {
      if (Date.parse(session.expiresAt) <= Date.now()) {
        setSession(null);
        setError(EXPIRED);
        return;
      }
      try {
        const account = await backend.pollBrowserSignIn(session.deviceCode);
        if (over) return;
        if (account) setApproved(account);
        else timer = setTimeout(tick, POLL_INTERVAL_MS);
      } catch (e) {
        if (over) return;
        setSession(null);
        setError(errorText(e));
      }
    };
    timer = setTimeout(tick, POLL_INTERVAL_MS);
    return () => {
      over = true;
      clearTimeout(timer);
    };
  }, [backend, session, approved]);

  const edited = (set: (v: string) => void) => (e: React.ChangeEvent<HTMLInputElement>) => {
    set(e.target.value);
    setError(null);
    setStudios(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const result = await backend.signIn(email, password, studios !== null ? studio : null);
      if (!mounted.current) return;
      if (result.account) {
        // Stays busy: the root view replaces this screen.
        onSignedIn(result.account);
        return;
      }
      const list = result.workspaces ?? [];
      setStudios(list);
      setStudio(list[0]?.id ?? "");
      setBusy(false);
    } catch (e) {
      if (!mounted.current) return;
      setError(errorText(e));
      setBusy(false);
    }
  };

  const continueWithGoogle = async () => {
    setError(null);
    setStarting(true);
    try {
      const started = await backend.startBrowserSignIn();
      if (!mounted.current) return;
      setApproved(null);
      setSession(started);
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setStarting(false);
    }
  };

  const openPage = (page: "forgot-password" | "signup" | "privacy" | "terms") => {
    backend.openAccountPage(page).catch(() => {});
  };

  return (
    <main className="signin">
      <div className="signin-column">
        {session ? (
          <BrowserApproval
            session={session}
            approved={approved}
            onReopen={() => backend.reopenBrowserSignIn(session.userCode).catch((e) => setError(errorText(e)))}
            onCancel={() => {
              setSession(null);
              setApproved(null);
            }}
            onStart={() => approved && onSignedIn(approved)}
          />
        ) : (
          <section className="signin-panel" aria-labelledby="signin-heading">
            <div className="signin-lockup">
              <Mark size={32} />
              <ServiceNameMark />
            </div>
            <h1 id="signin-heading" className="signin-heading">
              Sign in to <ServiceNameMark />
            </h1>
            <p className="signin-lede">Your studio, galleries and client selections.</p>

            {error && (
              <div className="vorn-alert vorn-alert--danger" role="alert">
                <Info size={16} aria-hidden="true" />
                <span>{error}</span>
              </div>
            )}

            <form className="signin-form" onSubmit={submit} noValidate={false}>
              <div className="vorn-field">
                <label className="vorn-label" htmlFor="signin-email">
                  Email address
                </label>
                <input
                  id="signin-email"
                  className="vorn-input"
                  type="email"
                  name="email"
                  autoComplete="username"
                  required
                  value={email}
                  disabled={busy}
                  onChange={edited(setEmail)}
                />
              </div>
              <div className="vorn-field">
                <div className="vorn-label-row">
                  <label className="vorn-label" htmlFor="signin-password">
                    Password
                  </label>
                  <button type="button" className="vorn-link" onClick={() => openPage("forgot-password")}>
                    Forgot password?
                  </button>
                </div>
                <div className="vorn-input-group">
                  <input
                    id="signin-password"
                    className="vorn-input"
                    type={passwordShown ? "text" : "password"}
                    name="password"
                    autoComplete="current-password"
                    required
                    value={password}
                    disabled={busy}
                    onChange={edited(setPassword)}
                  />
                  <button
                    type="button"
                    className="vorn-input-addon"
                    aria-label={passwordShown ? "Hide password" : "Show password"}
                    title={passwordShown ? "Hide password" : "Show password"}
                    aria-pressed={passwordShown}
                    disabled={busy}
                    onClick={() => setPasswordShown((v) => !v)}
                  >
                    {passwordShown ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
                  </button>
                </div>
              </div>
              {studios !== null && (
                <Select
                  label="Studio"
                  value={studio}
                  options={studios.map((s) => ({ value: s.id, label: s.name }))}
                  onChange={setStudio}
                  disabled={busy}
                />
              )}
              <Button type="submit" variant="primary" size="large" fullWidth loading={busy}>
                {busy ? "Signing in…" : studios !== null ? "Continue" : "Sign in"}
              </Button>
            </form>

            <div className="signin-divider" role="separator">
              <span>or</span>
            </div>

            <Button
              variant="secondary"
              size="large"
              fullWidth
              icon={<GoogleMark />}
              loading={starting}
              disabled={busy}
              onClick={continueWithGoogle}
            >
              Continue with Google
            </Button>

            <p className="signin-footer">
              New to <ServiceNameMark />?{" "}
              <button type="button" className="vorn-link" onClick={() => openPage("signup")}>
                Create an account
              </button>
            </p>
          </section>
        )}
        <p className="signin-legal">
          <button type="button" className="vorn-link vorn-link--quiet" onClick={() => openPage("privacy")}>
            Privacy
          </button>
          <span aria-hidden="true">·</span>
          <button type="button" className="vorn-link vorn-link--quiet" onClick={() => openPage("terms")}>
            Terms
          </button>
        </p>
      </div>
    </main>
  );
}

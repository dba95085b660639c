// The one button of every screen. Variants and sizes are classes; the loading state spins its
// icon, tells assistive technology the button is busy, and keeps it from being pressed twice.
import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { LoaderCircle } from "lucide-react";

export type ButtonVariant = "primary" | "secondary" | "ghost" | "tertiary" | "icon";
export type ButtonSize = "small" | "command" | "large";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: ReactNode;
  loading?: boolean;
  fullWidth?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "command", icon, loading = false, fullWidth = false, className, children, disabled, type, ...rest },
  ref,
) {
  const classes = [
    "vorn-button",
    `vorn-button--${variant}`,
    `vorn-button--${size}`,
    fullWidth ? "vorn-button--full" : "",
    loading ? "is-loading" : "",
    className ?? "",
  ]
    .filter(Boolean)
    .join(" ");
  return (
    <button
      ref={ref}
      type={type ?? "button"}
      className={classes}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      {...rest}
    >
      {loading ? <LoaderCircle className="vorn-spin" size={16} aria-hidden="true" /> : icon}
      {children !== undefined && children !== null && <span className="vorn-button-label">{children}</span>}
    </button>
  );
});

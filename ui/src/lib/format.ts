const units = ["B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];

/** Decimal byte sizes with three significant digits ("1.54 kB"); empty for 0 or no value. */
export function formatBytes(bytes?: number | null): string {
  if (bytes == null || bytes === 0 || Number.isNaN(bytes)) return "";
  const sign = bytes < 0 ? "-" : "";
  const value = Math.abs(bytes);
  if (value < 1) return `${sign}${value} B`;
  const exponent = Math.min(Math.floor(Math.log10(value) / 3), units.length - 1);
  // The unit is chosen before rounding, so 999999 stays "1000 kB".
  const scaled = Number((value / 1000 ** exponent).toPrecision(3));
  return `${sign}${plainNumber(scaled)} ${units[exponent]}`;
}

// Writes a number without exponent or group separators.
function plainNumber(n: number): string {
  const text = String(n);
  if (!/e/i.test(text)) return text;
  return n.toLocaleString("en-US", { useGrouping: false, maximumFractionDigits: 20 });
}

import type { EncoderOption } from "../../lib/client";

export interface EncoderChoice {
  id: string;
  label: string;
}

/** "Auto" first, then the CPU encoder unless the back end lists it itself, then the back end's
 * encoders in the order received. */
export function encoderChoices(available: readonly Pick<EncoderOption, "id" | "label">[]): EncoderChoice[] {
  const choices: EncoderChoice[] = [{ id: "auto", label: "Auto (Recommended)" }];
  if (!available.some((e) => e.id === "cpu")) choices.push({ id: "cpu", label: "CPU (libx264)" });
  const seen = new Set(choices.map((c) => c.id));
  for (const e of available) {
    // A repeated id would give the select two entries with one key.
    if (seen.has(e.id)) continue;
    seen.add(e.id);
    choices.push({ id: e.id, label: e.label });
  }
  return choices;
}

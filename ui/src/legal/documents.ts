// The legal documents an acceptance records, in the order they are shown and recorded. The summaries of the
// terms and the privacy policy and the three addresses are settings of the build (vite.config.mjs).

export interface LegalDocument {
  id: string;
  version: string;
  title: string;
  summary: string;
  url: string;
}

export interface DocVersion {
  id: string;
  version: string;
}

declare const __KELVANTO_LEGAL__: {
  termsSummary: string;
  privacySummary: string;
  termsUrl: string;
  privacyUrl: string;
  biometricUrl: string;
};

const BIOMETRIC_SUMMARY =
  "This notice explains how Kelvanto stores voice fingerprints, short voice clips, and associated names on your device to identify speakers across your meetings. This information is never sent to Kelvanto or a third party. You can review, correct, delete, or turn off voice recognition in Settings.\n\nYou are responsible for obtaining any recording or biometric consent required from the people whose voices you enroll.";

export const LEGAL_DOCUMENTS: readonly LegalDocument[] = [
  {
    id: "tos",
    version: "2026-08-17",
    title: "Terms of Service & EULA",
    summary: __KELVANTO_LEGAL__.termsSummary,
    url: __KELVANTO_LEGAL__.termsUrl,
  },
  {
    id: "privacy",
    version: "2026-08-17",
    title: "Privacy Policy",
    summary: __KELVANTO_LEGAL__.privacySummary,
    url: __KELVANTO_LEGAL__.privacyUrl,
  },
  {
    id: "biometric",
    version: "2026-08-17",
    title: "Biometric & Voice Data Notice",
    summary: BIOMETRIC_SUMMARY,
    url: __KELVANTO_LEGAL__.biometricUrl,
  },
];

// The pairs an acceptance of the current set records, in list order.
export const currentDocVersions = (): DocVersion[] => LEGAL_DOCUMENTS.map(({ id, version }) => ({ id, version }));

// Whether the acceptance records (oldest first) leave the current set unaccepted: no record, or a last one
// missing a document or holding another version of it.
export function needsAcceptance(records: unknown): boolean {
  if (!Array.isArray(records) || records.length === 0) return true;
  const last = records[records.length - 1] as { doc_versions?: unknown } | null;
  const accepted = Array.isArray(last?.doc_versions) ? (last.doc_versions as Partial<DocVersion>[]) : [];
  return LEGAL_DOCUMENTS.some(
    (document) => !accepted.some((entry) => entry?.id === document.id && entry?.version === document.version),
  );
}

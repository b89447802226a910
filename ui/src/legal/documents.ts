// The legal documents the user accepts, in their fixed order; an acceptance records these versions.
export interface LegalDocument {
  id: string;
  version: string;
  title: string;
}

export const LEGAL_DOCUMENTS: readonly LegalDocument[] = [
  { id: "tos", version: "2026-08-17", title: "Terms of Service & EULA" },
  { id: "privacy", version: "2026-08-17", title: "Privacy Policy" },
  { id: "biometric", version: "2026-08-17", title: "Biometric & Voice Data Notice" },
];

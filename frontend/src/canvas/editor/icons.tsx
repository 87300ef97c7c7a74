// The editor's own icons, drawn in the text colour (`fill: currentColor`).
function Icon({ d }: { d: string }) {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" className="zx-icon-svg">
      <path d={d} />
    </svg>
  );
}

export const FitIcon = () => (
  <svg viewBox="0 0 32 32" aria-hidden="true">
    <path d="M3 3h9v3H6v6H3V3zm17 0h9v9h-3V6h-6V3zM3 20h3v6h6v3H3v-9zm23 6v-6h3v9h-9v-3h6z" />
  </svg>
);

export const SelectionIcon = () => (
  <svg viewBox="0 0 32 32" aria-hidden="true">
    <path d="M13 4a9 9 0 1 1 0 18 9 9 0 0 1 0-18zm0 3a6 6 0 1 0 0 12 6 6 0 0 0 0-12zm7.5 14.4 2.1-2.1 6.4 6.4-2.1 2.1-6.4-6.4z" />
  </svg>
);

export const UndoIcon = () => <Icon d="M8 5 2 10.5 8 16v-4h6a4 4 0 0 1 0 8h-3v3h3a7 7 0 0 0 0-14H8V5z" />;
export const RedoIcon = () => <Icon d="M16 5l6 5.5-6 5.5v-4h-6a4 4 0 0 0 0 8h3v3h-3a7 7 0 0 1 0-14h6V5z" />;
export const DeleteIcon = () => <Icon d="M9 3h6l1 2h4v2H4V5h4l1-2zM6 9h12l-1 12H7L6 9zm4 2v8h1.5v-8H10zm2.5 0v8H14v-8h-1.5z" />;
export const PenIcon = () => <Icon d="M15.2 4.3l4.5 4.5L9 19.5 3.5 21 5 15.5 15.2 4.3zm0 2.9-8 8.8-.6 2.3 2.3-.6 8.8-8-2.5-2.5z" />;
export const WorkflowIcon = () => (
  <Icon d="M3 4h6v5H3V4zm12 0h6v5h-6V4zM9 6h6v1.5H9V6zm-3 4.5h1.5V15H11v-2h6v5h-6v-1.5H6v-6zM12.5 14.5v2h3v-2h-3z" />
);

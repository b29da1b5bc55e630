export function PersonasView() {
  return <div className="center-note">Personas</div>;
}

export function TriggersView() {
  return <div className="center-note">Triggers</div>;
}

// A feed window (label "feed-{id}").
import './frame.css';

export function FeedWindow() {
  return <div className="window feed-window" data-view="feed" />;
}

// The "New job" tab. The source, destination and gallery columns come with the job set-up work;
// until then the tab says what a job will do, in the signed-in studio's name, and lists the cards
// inserted now, kept current as cards come and go.
import { useEffect, useRef, useState } from "react";
import type { Account, Backend, Card } from "../bridge";
import { Mark } from "../brand";
import { OwnIcon } from "../controls/icons";
import { useSubscription } from "../subscription";

export interface NewJobProps {
  backend: Backend;
  account: Account;
  setAccount: (account: Account) => void;
  onStarted: (jobId: string) => void;
  busySources: string[];
  openJobCount: number;
  settingsOpen: boolean;
}

// The inserted cards: the list asked for once, then every change the application reports. A
// change that arrives before the first answer wins over it.
function useCards(backend: Backend): Card[] {
  const [cards, setCards] = useState<Card[]>([]);
  const changed = useRef(false);
  useEffect(() => {
    let live = true;
    backend.listCards().then(
      (list) => {
        if (live && !changed.current) setCards(list);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [backend]);
  useSubscription(backend.onCardsChanged, (list: Card[]) => {
    changed.current = true;
    setCards(list);
  });
  return cards;
}

export function NewJob({ backend, account }: NewJobProps) {
  const cards = useCards(backend);
  return (
    <main className="page newjob">
      <h1 className="page-title">New ingest job</h1>
      <p className="page-lede">Copy a card to every backup, check each copy by reading it back, and publish to {account.workspace.name} while it copies.</p>
      <div className="newjob-steps">
        <section className="newjob-step">
          <span className="newjob-step-icon">
            <OwnIcon name="card" size={20} />
          </span>
          <h2 className="card-title">Source</h2>
          {cards.length === 0 ? (
            <p className="newjob-step-text">Insert a memory card, or choose a folder.</p>
          ) : (
            <ul className="newjob-cards" aria-label="Inserted cards">
              {cards.map((card) => (
                <li key={card.path} className="newjob-card" title={card.path}>
                  {card.label}
                </li>
              ))}
            </ul>
          )}
        </section>
        <section className="newjob-step">
          <span className="newjob-step-icon">
            <OwnIcon name="drive" size={20} />
          </span>
          <h2 className="card-title">Backups</h2>
          <p className="newjob-step-text">Every file lands on each drive, verified.</p>
        </section>
        <section className="newjob-step">
          <span className="newjob-step-icon">
            <Mark size={20} />
          </span>
          <h2 className="card-title">Gallery</h2>
          <p className="newjob-step-text">
            {account.galleries.length === 1 ? "1 gallery" : `${account.galleries.length} galleries`} in {account.workspace.name}.
          </p>
        </section>
      </div>
    </main>
  );
}

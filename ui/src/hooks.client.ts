import type { HandleClientError } from '@sveltejs/kit';
import { fontsLearned } from '$lib/fonts';
import { askStartAhead } from '$lib/frame/startAhead';

// Asked while the first page's code still loads; the root layout waits for the answer.
void fontsLearned();
askStartAhead();

// Router errors go to the console; the error page shows status and message.
export const handleError: HandleClientError = ({ error, status, message }) => {
  console.error(`Seitenfehler ${status}:`, error);
  return { message };
};

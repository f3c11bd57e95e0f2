import type { HandleClientError } from '@sveltejs/kit';

// Router errors go to the console; the error page shows status and message.
export const handleError: HandleClientError = ({ error, status, message }) => {
  console.error(`Seitenfehler ${status}:`, error);
  return { message };
};

// The page's state modules as one namespace, for tests that drive several of them.
export * from '$lib/state/windows.svelte';
export * from '$lib/state/agents.svelte';
export * from '$lib/state/conversation.svelte';
export * from '$lib/state/monitor.svelte';
export * from '$lib/state/session.svelte';
export * from '$lib/state/hints.svelte';
export * from '$lib/state/permissions.svelte';
export * from '$lib/state/stream';
export * from '$lib/state/wiring';
export * from '$lib/updateStores';

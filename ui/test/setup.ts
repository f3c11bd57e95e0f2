// The first showing of a view compiles its module; on a busy machine that takes
// longer than testing-library's one-second default wait.
import { configure } from '@testing-library/svelte';

configure({ asyncUtilTimeout: 5000 });
